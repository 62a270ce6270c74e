// Quoting for the remote shell, ssh and scp command lines, and the rule that
// tells whether a host is this one.
#include "common/qv_remote_shell.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "common/qv_fd.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_server_id.h"

namespace quarvel::remote {

namespace {

bool is_bracketed(const std::string& host) {
  // At least two characters are needed, so a lone "[" is not taken as bracketed.
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

std::string without_brackets(const std::string& host) {
  return is_bracketed(host) ? host.substr(1, host.size() - 2) : host;
}

// An IPv6 address, with or without a zone ("%eth0").
bool is_ipv6_literal(const std::string& text) {
  // The zone after '%' is dropped before inet_pton, which takes only the address; with no '%',
  // find gives npos and the whole text is kept.
  const std::string address = text.substr(0, text.find('%'));
  in6_addr parsed{};
  return !address.empty() &&
         ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

std::string in_apostrophes(const std::string& text) {
  return "'" + escape_for_single_quotes(text) + "'";
}

// Read by each run_step through step_bound(); set_step_bound replaces it.
std::chrono::milliseconds step_bound_in_force =
    std::chrono::seconds(kStepBoundSeconds);

// Thrown out of ShellRun::collect when a step's time is up.
struct StepTimeUp {};

// How long a step sent SIGTERM has to end before SIGKILL.
constexpr int kStepEndGraceMs = 1000;

// A file without a name holding `text`, read from its start.
quarvel::Fd input_file(const std::string& text) {
  quarvel::Fd file(::memfd_create("qv-step-input", MFD_CLOEXEC));
  std::size_t written = 0;
  while (file.ok() && written < text.size()) {
    const ssize_t put =
        ::write(file.get(), text.data() + written, text.size() - written);
    // A write cut short by a signal is retried; an error or a zero-byte write gives an empty Fd,
    // so the caller reports the failure.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return quarvel::Fd();
    written += static_cast<std::size_t>(put);
  }
  // Writing left the offset at the end; without rewinding, the shell would read nothing.
  if (file.ok() && ::lseek(file.get(), 0, SEEK_SET) != 0) return quarvel::Fd();
  return file;
}

// Ends a step whose time is up: SIGTERM (and SIGCONT, should it be
// stopped), then SIGKILL when it has not ended within the grace.
void end_step(qv_utils_common::ShellRun& shell) {
  // The process descriptor is preferred, since it can't reach another process that has taken the
  // number; kill is used only where the kernel gave none.
  const auto send = [&shell](int signal) {
    if (shell.pidfd() >= 0)
      qv_utils_common::pidfd_signal(shell.pidfd(), signal);
    else
      ::kill(shell.pid(), signal);
  };
  send(SIGTERM);
  // A stopped step can't act on SIGTERM until it is continued.
  send(SIGCONT);
  bool ended = false;
  if (shell.pidfd() >= 0) {
    pollfd entry = {shell.pidfd(), POLLIN, 0};
    // The descriptor turns readable when the process ends, so poll waits at most the grace;
    // without a descriptor there is no wait and SIGKILL follows at once.
    ended = ::poll(&entry, 1, kStepEndGraceMs) > 0;
  }
  if (!ended) send(SIGKILL);
  shell.close_output();
  shell.wait_for_end();
}

}  // namespace

std::chrono::milliseconds step_bound() { return step_bound_in_force; }

void set_step_bound(std::chrono::milliseconds bound) {
  step_bound_in_force = bound;
}

int run_step(const std::string& command, std::string& output,
             const std::string* input) {
  static const char kStepError[] = "quarvel::remote::run_step: error: ";
  try {
    quarvel::Fd in;
    if (input != nullptr) {
      in = input_file(*input);
      if (!in.ok()) {
        std::cerr << kStepError << "cannot hold the input of: "
                  << qv_utils_common::command_for_message(command) << ": "
                  << std::strerror(errno) << std::endl;
        return -1;
      }
    }
    qv_utils_common::ShellRun shell;
    // With exec, ssh or scp replaces the shell, so the shell's pid and descriptor name it directly
    // and end_step's signals reach it.
    if (!shell.start("exec " + command + " 2>&1", in.ok() ? in.get() : -1)) {
      // Saved before the stream writes, which may change errno.
      const int error = errno;
      std::cerr << "Couldn't start OS command: "
                << qv_utils_common::command_for_message(command) << ": "
                << std::strerror(error) << std::endl;
      return qv_utils_common::kCommandNotStarted;
    }
    bool whole = true;
    std::size_t kept = 0;
    std::size_t cut = 0;
    try {
      whole = shell.collect(
          [&](const char* data, std::size_t size) {
            // Only the room left under the limit is taken: with kept at 1,048,000 and a piece of
            // 1,000 bytes, 576 are appended (reaching 1,048,576) and 424 are counted as cut.
            const std::size_t take = std::min(size, kStepOutputLimit - kept);
            output.append(data, take);
            kept += take;
            cut += size - take;
          },
          step_bound(), [](std::chrono::milliseconds) { throw StepTimeUp(); });
    } catch (const StepTimeUp&) {
      end_step(shell);
      return kStepTimedOut;
    }
    // False when something still held the pipe after the read bound; the warning names what was
    // seen holding it.
    if (!whole) qv_utils_common::warn_left_over(command, shell.left_holders());
    // The note follows the kept bytes, so output may exceed kStepOutputLimit by the note's length.
    if (cut > 0)
      output += "\n... (output cut after " + std::to_string(kStepOutputLimit) +
                " bytes; " + std::to_string(cut) + " more bytes not kept)";
    shell.close_output();
    shell.wait_for_end();
    if (!shell.collected()) return -1;
    const int status = shell.status();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // As execute_command reports it: a step ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  } catch (const std::exception& e) {
    std::cerr << kStepError << e.what() << std::endl;
    return -1;
  }
}

std::string bounded_wait_options() {
  return " -o BatchMode=yes -o ConnectTimeout=" +
         std::to_string(kConnectTimeoutSeconds) + " -o ServerAliveInterval=" +
         std::to_string(kServerAliveIntervalSeconds) +
         " -o ServerAliveCountMax=" + std::to_string(kServerAliveCountMax);
}

std::string remote_shell_word(const std::string& remote_text, Wrap wrap) {
  switch (wrap) {
    case Wrap::kAsNeeded:
      return shell_quoted(remote_text);
    case Wrap::kDoubleQuotes:
      if (remote_text.find_first_of("$`\\\"") == std::string::npos)
        return as_quoted(remote_text);
      return in_apostrophes(remote_text);
    case Wrap::kApostrophes:
      break;
  }
  return in_apostrophes(remote_text);
}

std::string remote_value_word(const std::string& value) {
  // Quoted twice: once for the remote shell, then for the local one; a b becomes 'a b', which is
  // not plain, so it is written ''\''a b'\''' locally.
  return remote_shell_word(shell_quoted(value), Wrap::kAsNeeded);
}

bool valid_host(const std::string& host, std::string& why) {
  if (host.empty()) {
    why = "the host name is empty";
    return false;
  }
  // A leading "-" would be read by ssh as an option.
  if (host[0] == '-') {
    why = "a host name can't start with \"-\"";
    return false;
  }
  for (const char c : host) {
    // The cast keeps bytes of 0x80 and above from counting as negative and failing the test; "<= '
    // '" covers the blank and every control character below it.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '@' ||
        c == '/') {
      why =
          "a host name can't hold blanks, control characters, \"@\" or "
          "\"/\"";
      return false;
    }
  }
  const std::string bare = without_brackets(host);
  const bool colon = bare.find(':') != std::string::npos;
  // Any colon or bracket requires an IPv6 literal: "host:22" and "a[b" fail, "::1" and "[::1]"
  // pass.
  if (is_bracketed(host) || colon ||
      host.find_first_of("[]") != std::string::npos) {
    if (!is_ipv6_literal(bare)) {
      why =
          "a host name with \":\" or brackets must be an IPv6 address "
          "(\"::1\" or \"[::1]\")";
      return false;
    }
  }
  return true;
}

std::string ssh_host(const std::string& host) { return without_brackets(host); }

std::string scp_host(const std::string& host) {
  const std::string bare = without_brackets(host);
  // A colon marks an IPv6 literal, which scp needs in brackets: "::1" and "[::1]" both give
  // "[::1]"; a plain name stays bare.
  return bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
}

std::string ssh_prefix(const std::string& program, const std::string& user,
                       const std::string& host, Login login, bool quiet) {
  std::string prefix = program + bounded_wait_options();
  if (quiet) prefix += " -q";
  // kOption passes user and host as two quoted words; kAt joins them first and quotes the whole,
  // so the user a b at host h gives 'a b@h'.
  if (login == Login::kOption)
    prefix += " -l " + shell_quoted(user) + " " + shell_quoted(ssh_host(host));
  else
    prefix += " " + shell_quoted(user + "@" + ssh_host(host));
  return prefix + " ";
}

std::string scp_command(const std::string& program, const std::string& source,
                        const std::string& destination) {
  // The operands are added unquoted; quoting them is the caller's task.
  return program + bounded_wait_options() + " " + source + " " + destination;
}

std::string scp_remote_target(const std::string& user, const std::string& host,
                              const std::string& path) {
  // The whole user@host:path is quoted as one local word, so a blank in the path can't split it.
  return shell_quoted(user + "@" + scp_host(host) + ":" + path);
}

std::string scp_remote_source(const std::string& user, const std::string& host,
                              const std::string& path) {
  std::string literal;
  for (const char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') literal += '\\';
    literal += c;
  }
  return scp_remote_target(user, host, literal);
}

HostIdentity this_host_identity() {
  return {qv_utils_common::get_nodename(),
          qv_utils_common::server::machine_id_line()};
}

bool is_this_host(const HostIdentity& other) {
  const HostIdentity self = this_host_identity();
  if (other.node_name != self.node_name) return false;
  // An empty machine id on either side is unknown, and then the node name alone decides.
  const bool ids_known = !other.machine_id.empty() && !self.machine_id.empty();
  // With the same node name, machine ids x and y mean two hosts; equal ids, or an unknown one,
  // mean this host.
  return !ids_known || other.machine_id == self.machine_id;
}

bool names_this_host(const std::string& node_name) {
  // The empty machine id makes ids_known false, so only the node name is compared.
  return is_this_host({node_name, std::string()});
}

}  // namespace quarvel::remote
