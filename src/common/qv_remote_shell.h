// Commands run on another host through ssh and scp: the one place that
// quotes for the remote shell, builds the ssh and scp command lines (every
// wait on the peer bounded) and tells whether a host is this one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quarvel::remote {

// Every ssh and scp call fails instead of waiting without end: no question
// is asked (batch mode: a host key or password prompt is a failure), a
// connection is given up after kConnectTimeoutSeconds, and a peer that stops
// answering ends the session after kServerAliveIntervalSeconds times
// kServerAliveCountMax silent seconds (exit status 255).
inline constexpr int kConnectTimeoutSeconds = 5;
inline constexpr int kServerAliveIntervalSeconds = 5;
inline constexpr int kServerAliveCountMax = 3;

// Every ssh or scp call of a remote run other than the archiving tool's own
// run (a housekeeping step: the connection test, the identity, the survey,
// a folder made, a copy, a test, a removal, the recovery) ends within
// kStepBoundSeconds: a host that keeps the session open but does not answer
// (a hung file system there, or a hostile host) can't hold the run.
// ServerAlive watches the peer's sshd, not the command it runs.
inline constexpr int kStepBoundSeconds = 120;
// The bound in force: kStepBoundSeconds unless a test set a shorter one.
std::chrono::milliseconds step_bound();
void set_step_bound(std::chrono::milliseconds bound);

// What run_step returns for a step that did not end within step_bound().
inline constexpr int kStepTimedOut = -3;

// The most run_step keeps of what one step prints: the answers the road
// reads (the identity, the survey, the recovery's lines) are a few
// kilobytes; a host that answers without end must not grow the program's
// memory.
inline constexpr std::size_t kStepOutputLimit = 1u << 20;

// Runs one housekeeping step, `command` (a simple command: ssh or scp and
// their words), with standard error joined to standard output, everything it
// prints appended to `output`, and `input` (when given) as its standard
// input from a file without a name.  Of what it prints, the first
// kStepOutputLimit bytes are kept; the rest is read and not kept, and a
// note at the end of `output` says how much was cut.  The program is the
// shell's own process
// ("exec"), so that ending it ends ssh or scp: when the step has not ended
// within step_bound() it is sent SIGTERM (scp then ends its ssh), SIGKILL a
// second later, and kStepTimedOut is returned.  Otherwise as
// qv_utils_common::execute_command: the exit status, 128 + a signal,
// kCommandNotStarted or -1.
int run_step(const std::string& command, std::string& output,
             const std::string* input = nullptr);

// " -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5
// -o ServerAliveCountMax=3": the options above, each word starting with a
// blank, for ssh and scp alike.
std::string bounded_wait_options();

// How remote_shell_word wraps the text of a remote command.
enum class Wrap {
  // Unchanged when the text is one plain word (what shell_quoted leaves
  // alone), else in apostrophes.
  kAsNeeded,
  // In double quotes; in apostrophes when the text holds a character the
  // local shell still acts on inside double quotes ($ ` \ ").
  kDoubleQuotes,
  // Always in apostrophes.
  kApostrophes,
};

// `remote_text`, a command written for the remote shell (its values already
// passed through quarvel::shell_quoted), as one word of the local command
// line: the local shell hands ssh exactly `remote_text`, and ssh hands it to
// the remote shell.  The wrap only chooses the spelling; any wrap is safe.
std::string remote_shell_word(const std::string& remote_text,
                              Wrap wrap = Wrap::kDoubleQuotes);

// A single value as one word of the local command line that the remote shell
// reads back as that value: remote_shell_word(shell_quoted(value),
// Wrap::kAsNeeded).  Ordinary values (letters, digits, / . _ , : @ % + = -)
// stay unchanged.
std::string remote_value_word(const std::string& value);

// A remote host name as given: its form for ssh, scp and messages.
//   valid_host: true when `host` can be used; else `why` says what is wrong
//     (empty, starting with "-", blanks or control characters, "@" or "/",
//     or a ":" outside an IPv6 literal).  An IPv6 literal may be given bare
//     ("::1", "fe80::1%eth0") or in brackets ("[::1]").
//   ssh_host: the name for ssh (an IPv6 literal without brackets).
//   scp_host: the name inside scp's user@host:path (an IPv6 literal in
//     brackets, so its colons are not read as the path's separator).
bool valid_host(const std::string& host, std::string& why);
std::string ssh_host(const std::string& host);
std::string scp_host(const std::string& host);

// How the login is written on an ssh command line.
enum class Login {
  kOption,  // " -l " + user + " " + host
  kAt,      // " " + user + "@" + host
};

// The ssh command prefix, ending in a blank, to which the remote command's
// words are appended:
//   program + bounded_wait_options() + (" -q" when quiet) + the login + " ".
// The user and host are passed through quarvel::shell_quoted (the host in its
// ssh_host form).  The caller checks them with valid_host first.
std::string ssh_prefix(const std::string& program, const std::string& user,
                       const std::string& host, Login login, bool quiet);

// program + bounded_wait_options() + " " + source + " " + destination, the
// two operands as given (local paths quoted by the caller, remote ones made
// by scp_remote_target or scp_remote_source).
std::string scp_command(const std::string& program, const std::string& source,
                        const std::string& destination);

// user@host:path as one word of the local command line, for a copy's
// destination (scp takes it literally there).
std::string scp_remote_target(const std::string& user, const std::string& host,
                              const std::string& path);
// The same for a copy's source: the remote side reads it as a pattern, so
// its pattern characters are escaped to name that one file.
std::string scp_remote_source(const std::string& user, const std::string& host,
                              const std::string& path);

// What tells one host from another.  An empty machine id is unknown (the
// file is empty or missing, usual in minimal images).
struct HostIdentity {
  std::string node_name;
  std::string machine_id;
};

// This host's node name (uname) and the first line of /etc/machine-id.
HostIdentity this_host_identity();

// The one rule for "is that host this one?": the node name is this host's
// and the machine ids do not tell the two apart (both known and different
// means another host that happens to carry the same name).  A different node
// name is another host, whatever its machine id (an empty one included).
bool is_this_host(const HostIdentity& other);

// A host known only by name: is_this_host with its machine id unknown.
bool names_this_host(const std::string& node_name);

}  // namespace quarvel::remote
