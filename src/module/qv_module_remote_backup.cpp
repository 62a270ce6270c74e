// The backup run on another host through ssh: the task's files copied there
// with scp, the archiving tool started there, its meta file copied back and
// the host cleaned up again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_file_replace.h"
#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remote_shell.h"
#include "module/module_remote_run.h"
#include "module/module_resource_path.h"
#include "module/qv_module_backup.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_signal_handler.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;
namespace path = quarvel::module::path;
namespace remote = quarvel::remote;
using quarvel::shell_quoted;

namespace {

constexpr char kRemoteSignature[] =
    "bool QvModuleUniversal::make_backup_remotely()";
constexpr char kCleanupSignature[] =
    "bool QvModuleUniversal::cleanup_remote_host(const string&)";
constexpr char kNoCrypt[] = "nocrypt";

// Set once a step of the run did not end within its bound: no further step
// goes to that host in this run, and what the run recorded of its copies
// there stays for the next run's recovery.
bool host_unanswering = false;

// The non-empty lines of a command's output.
std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The rest of the first output line that starts with `key` + " ".
bool keyed_value(const std::vector<std::string>& lines, const std::string& key,
                 std::string& value) {
  for (const std::string& line : lines) {
    if (line.compare(0, key.size() + 1, key + " ") == 0) {
      value = line.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

// Marks the archiver run as remote for as long as it lasts.
class RemoteRunMark {
 public:
  explicit RemoteRunMark(bool& flag) : flag_(flag) { flag_ = true; }
  RemoteRunMark(const RemoteRunMark&) = delete;
  RemoteRunMark& operator=(const RemoteRunMark&) = delete;
  ~RemoteRunMark() { flag_ = false; }

 private:
  bool& flag_;
};

// Forgets the remote run's state on every way out of make_backup_remotely.
class RemoteRunScope {
 public:
  explicit RemoteRunScope(QvModuleUniversal& module) : module_(module) {
    reset();
  }
  RemoteRunScope(const RemoteRunScope&) = delete;
  RemoteRunScope& operator=(const RemoteRunScope&) = delete;
  ~RemoteRunScope() { reset(); }

 private:
  void reset() {
    module_.remote_run_ssh.clear();
    module_.qvfd_remote_pid = 0;
    module_.remote_state_directory_made = true;
    module_.remote_tool_paused = false;
    module_.remote_reference_meta.clear();
    module_.remote_directories_made.clear();
    module_.remote_run_record.clear();
    host_unanswering = false;
  }
  QvModuleUniversal& module_;
};

void log_command_failure(const char* signature, QvLogLvl::Level level,
                         const std::string& command, const std::string& output,
                         const std::string& more = "") {
  QvLogStream(level) << signature
                     << ": the following command produced an error: " << command
                     << "\n"
                     << "command output: " << quarvel::outside_tail(output)
                     << more << std::endl;
}

// Runs one housekeeping step of the remote road on `host`, bounded by
// remote::step_bound().  A step that did not end in time is logged at
// `level`, naming the step, the host and the bound; after it, every later
// step answers kStepTimedOut at once.
int run_remote_step(const std::string& host, const char* step,
                    const std::string& command, std::string& output,
                    QvLogLvl::Level level = QvLogLvl::Error,
                    const std::string* input = nullptr) {
  if (host_unanswering) return remote::kStepTimedOut;
  const int status = remote::run_step(command, output, input);
  if (status != remote::kStepTimedOut) return status;
  host_unanswering = true;
  QvLogStream(level)
      << kRemoteSignature << ": the " << step << " on remote host " << host
      << " did not end within "
      << std::chrono::duration<double>(remote::step_bound()).count()
      << " s; ssh was ended, and what the run copied there stays recorded for "
         "the next run: "
      << qv_utils_common::command_for_message(command) << std::endl;
  return status;
}

// The remote shell text that prints `answer` when something, a link
// included, stands at `path`.
std::string stands_test(const std::string& path, const std::string& answer) {
  const std::string file = shell_quoted(path);
  return "if test -e " + file + " || test -L " + file + "; then echo " +
         answer + "; fi; ";
}

class SharedFolderProbe;
// The probe under way, so that a termination can remove its files here.
SharedFolderProbe* active_probe = nullptr;

// Probe files that tell whether a folder of this host is also a folder of
// the remote host (shared storage): one made here, one made there, each
// named by a token of this run.  The files made here are removed when the
// probe ends; those of a probe cut short by a termination are removed by the
// termination's clean-up, and those of a killed run by the next run (the
// token names the run: remote_run::probe_token).
class SharedFolderProbe {
 public:
  explicit SharedFolderProbe(std::vector<std::string> folders)
      : folders_(std::move(folders)),
        token_(quarvel::module::remote_run::probe_token()) {}
  SharedFolderProbe(const SharedFolderProbe&) = delete;
  SharedFolderProbe& operator=(const SharedFolderProbe&) = delete;
  ~SharedFolderProbe() {
    remove_local_marks();
    if (active_probe == this) active_probe = nullptr;
  }

  const std::vector<std::string>& folders() const { return folders_; }
  std::string here(std::size_t i) const {
    return folders_[i] + "/" + token_ + ".here";
  }
  std::string there(std::size_t i) const {
    return folders_[i] + "/" + token_ + ".there";
  }

  // Makes the marks of this side, in each folder that exists here.  False
  // (with `error`) when one can't be made.
  bool make_local_marks(std::string& error) {
    std::set<std::pair<dev_t, ino_t>> marked;  // one folder, many spellings
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      struct stat folder {};
      if (::stat(folders_[i].c_str(), &folder) != 0 ||
          !S_ISDIR(folder.st_mode) ||
          !marked.emplace(folder.st_dev, folder.st_ino).second)
        continue;
      const int fd = ::open(here(i).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        error = here(i) + ": " + std::strerror(errno);
        return false;
      }
      ::close(fd);
      made_.push_back(here(i));
    }
    return true;
  }

  // The remote side's part: reports each folder where this side's mark
  // shows ("shared I"), makes its own marks, lists the probe files there
  // ("mark I NAME"), and reports each of `files` that is already there
  // ("exists J") and each of `directories` that is ("dir K").
  std::string remote_survey(const std::vector<std::string>& files,
                            const std::vector<std::string>& directories) const {
    std::string text;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      text += "if test -e " + shell_quoted(here(i)) + "; then echo shared " +
              std::to_string(i) + "; fi; if test -d " +
              shell_quoted(folders_[i]) + "; then (set -C; : >" +
              shell_quoted(there(i)) + ") 2>/dev/null; fi; for f in " +
              shell_quoted(folders_[i] + "/") +
              ".qv-remote-probe-*; do if test -f \"$f\"; then echo mark " +
              std::to_string(i) + " \"${f##*/}\"; fi; done; ";
    }
    for (std::size_t j = 0; j < files.size(); ++j)
      text += stands_test(files[j], "exists " + std::to_string(j));
    for (std::size_t k = 0; k < directories.size(); ++k)
      text += "if test -d " + shell_quoted(directories[k]) +
              "; then echo dir " + std::to_string(k) + "; fi; ";
    return text + "true";
  }

  // The remote side's marks, and `stale` (those a killed run of this host
  // left there), for removal there.
  std::string remote_marks_removal(
      const std::vector<std::string>& stale) const {
    std::string text = "rm -f";
    for (std::size_t i = 0; i < folders_.size(); ++i)
      text += " " + shell_quoted(there(i));
    for (const std::string& mark : stale) text += " " + shell_quoted(mark);
    return text;
  }

  // The folders whose remote mark shows here.
  std::vector<std::string> remote_marks_seen_here() const {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      boost::system::error_code ec;
      if (fs::symlink_status(there(i), ec).type() != fs::file_not_found && !ec)
        seen.push_back(folders_[i]);
    }
    return seen;
  }

  void remove_local_marks() {
    for (const std::string& mark : made_) ::unlink(mark.c_str());
    made_.clear();
  }

 private:
  std::vector<std::string> folders_;
  std::string token_;
  std::vector<std::string> made_;
};

// The number after `key` in a line of the survey, when it is below `count`.
bool survey_index(const std::string& line, const std::string& key,
                  std::size_t count, std::size_t& index) {
  if (line.compare(0, key.size(), key) != 0) return false;
  const std::string digits = line.substr(key.size());
  if (digits.empty() || digits.size() > 6 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  index = std::stoul(digits);
  return index < count;
}

// The remote shell text that finds the run's tool by its process id (only
// while that process belongs to the user the session runs as and its
// arguments still hold the run's meta file, so a reused id or another
// user's process is never touched) and its process group `$g`, then runs
// `action`; exit status 3 when there is no such process.
std::string remote_tool_command(int pid, const std::string& meta,
                                const std::string& action) {
  return "p=" + std::to_string(pid) + "; m=" + shell_quoted(meta) +
         "; if [ -O /proc/$p ] && tr '\\0' '\\n' </proc/$p/cmdline "
         "2>/dev/null | grep -qxF -- \"$m\"; then "
         "g=$(ps -o pgid= -p $p | tr -d ' '); "
         "if [ -n \"$g\" ] && [ \"$g\" -gt 1 ]; then " +
         action + "; else exit 3; fi; else exit 3; fi";
}

// The remote shell text that takes away what an interrupted run of the task
// left there, as this host recorded it.  The salt and the salted hashes of
// the copies come on its standard input (`input` receives that text), so
// they never stand on a command line on either host.
// - without /proc there, no process can be seen: "no-processes", then
//   "stands J" for each recorded copy and "stands-meta" for the meta file
//   that still stand there; nothing touched;
// - the run's tool, by the process id it printed, is ended (SIGTERM, then
//   SIGKILL two seconds later) only while it belongs to the user the session
//   runs as, sees the files as this shell does (the same mount namespace)
//   and its arguments still hold the tool's path and the recorded meta
//   file; no other process is signalled;
// - while a process of that user there still holds one of `metas` among its
//   arguments, nothing is removed: "busy" and the process ids;
// - each recorded copy whose content is still what the run copied (the
//   salted hash) is removed ("removed J"); one with other content, or
//   anything but a regular file, is someone else's ("foreign J");
// - the recorded meta file, which the run's tool wrote where nothing was
//   before, is removed when it is a regular file ("removed-meta");
// - the folders the run made are removed, the deepest first, when they are
//   empty again ("removed-dir K").
std::string recovery_text(const quarvel::module::remote_run::Record& record,
                          const std::vector<std::string>& metas,
                          std::string& input) {
  // Only processes of the session's user that see the files as this shell
  // does (its mount namespace, that of every session of the host's sshd)
  // use them.
  const std::string theirs =
      "[ -O \"$d\" ] && [ \"$(readlink $d/ns/mnt 2>/dev/null)\" = \"$n\" ]";
  const std::string cmdline =
      "tr '\\0' '\\n' <$d/cmdline 2>/dev/null | grep -qxF";
  // Without /proc only what still stands is told ("stands J" for each
  // recorded copy, "stands-meta"): once nothing does, the record is done.
  std::string text = "if [ ! -r /proc/$$/cmdline ]; then echo no-processes; ";
  for (std::size_t j = 0; j < record.copies.size(); ++j)
    text += stands_test(record.copies[j].first, "stands " + std::to_string(j));
  if (!record.meta.empty()) text += stands_test(record.meta, "stands-meta");
  text += "exit 0; fi; n=$(readlink /proc/$$/ns/mnt); IFS= read -r s || s=; ";
  input = record.salt + "\n";
  for (std::size_t j = 0; j < record.copies.size(); ++j) {
    text += "IFS= read -r h" + std::to_string(j) + " || h" + std::to_string(j) +
            "=; ";
    input += record.copies[j].second + "\n";
  }
  if (!record.meta.empty() && record.tool_pid > 0) {
    text += "tool() { d=/proc/$1; " + theirs + " && " + cmdline + " -- " +
            shell_quoted(record.meta) + " && " + cmdline + " -- " +
            shell_quoted(path::kQvfd) +
            "; }; p=" + std::to_string(record.tool_pid) +
            "; if tool $p; then kill -TERM $p 2>/dev/null; kill -CONT $p "
            "2>/dev/null; i=0; while tool $p && [ $i -lt 20 ]; do sleep 0.1; "
            "i=$((i+1)); done; if tool $p; then kill -KILL $p 2>/dev/null; "
            "sleep 0.1; fi; fi; ";
  }
  // One grep reads every process's arguments (NUL-separated) at once; only
  // the few that hold a meta file are looked at further.
  std::string patterns;
  for (const std::string& meta : metas)
    patterns += (patterns.empty() ? "" : " ") + shell_quoted(meta);
  text += "b=; for d in $(printf '%s\\n' " + patterns +
          " | grep -lzxF -f - /proc/[0-9]*/cmdline 2>/dev/null); do "
          "d=${d%/cmdline}; if " +
          theirs +
          "; then b=\"$b ${d#/proc/}\"; fi; done; if [ -n \"$b\" ]; then "
          "echo \"busy$b\"; exit 0; fi; ";
  for (std::size_t j = 0; j < record.copies.size(); ++j) {
    const std::string index = std::to_string(j);
    text += "f=" + shell_quoted(record.copies[j].first) +
            "; if [ -L \"$f\" ]; then echo foreign " + index +
            "; elif [ -f \"$f\" ]; then h=$({ printf %s \"$s\"; cat -- "
            "\"$f\"; } | sha256sum 2>/dev/null); if [ -n \"$h" +
            index + "\" ] && [ \"${h%% *}\" = \"$h" + index +
            "\" ] && rm -f -- \"$f\"; then echo removed " + index +
            "; else echo foreign " + index +
            "; fi; elif [ -e \"$f\" ]; then echo foreign " + index + "; fi; ";
  }
  if (!record.meta.empty())
    text += "f=" + shell_quoted(record.meta) +
            "; if [ -f \"$f\" ] && [ ! -L \"$f\" ] && rm -f -- \"$f\"; then "
            "echo removed-meta; fi; ";
  std::vector<std::string> folders = record.directories;
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) {
                     return a.size() > b.size();
                   });
  for (std::size_t k = 0; k < folders.size(); ++k)
    text += "rmdir -- " + shell_quoted(folders[k]) +
            " 2>/dev/null && echo removed-dir " + std::to_string(k) + "; ";
  return text + "true";
}

// The files a record names there (its copies and the meta file), quoted
// for a message.
std::string recorded_files(const quarvel::module::remote_run::Record& record,
                           const std::vector<std::string>* only = nullptr) {
  std::vector<std::string> files;
  for (const auto& copy : record.copies) files.push_back(copy.first);
  if (!record.meta.empty()) files.push_back(record.meta);
  std::string names;
  for (const std::string& file : files)
    if (only == nullptr ||
        std::find(only->begin(), only->end(), file) != only->end())
      names += (names.empty() ? "" : ", ") + quarvel::as_quoted(file);
  return names;
}

// True when no record of task `task` was made for the host given as `host`
// under an identity other than `identity`.  Otherwise an Error for each:
// another host may answer to that name now, so what the record names is
// not taken back by it, and the Error tells what to do.
bool no_record_of_another_identity(
    const std::string& host, const std::string& task,
    const quarvel::remote::HostIdentity& identity) {
  namespace run_record = quarvel::module::remote_run;
  auto identity_text = [](const quarvel::remote::HostIdentity& who) {
    return "node name " + quarvel::as_quoted(who.node_name) + ", machine id " +
           quarvel::as_quoted(who.machine_id);
  };
  bool none = true;
  for (const std::string& path :
       run_record::records_of_other_identities(task, host, identity)) {
    run_record::Record other;
    std::string error;
    if (run_record::load(path, other, error) != 1) continue;
    none = false;
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": the identity of remote host " << host
        << " changed since a run of task " << task
        << " was interrupted there: then "
        << quarvel::outside_text(identity_text(other.identity)) << ", now "
        << quarvel::outside_text(identity_text(identity))
        << "; another host may answer to that name, so what that run left "
           "there ("
        << recorded_files(other)
        << ") is not taken back, nothing copied (if it is the same host and "
           "those files are the task's, remove them on "
        << host << " by hand, then this host's record of them, "
        << quarvel::as_quoted(path) << ")" << std::endl;
  }
  return none;
}

// Takes away what an interrupted run of task `task` left on remote host
// `host`, as this host's record `record_file` names it (recovery_text),
// before the run writes there: `existing` loses the paths removed, and
// `directories` receives the folders that run made there.  False, with an
// Error record, when that run still goes on here, when a process there still
// holds the meta file, when no process can be seen there and a recorded
// file still stands, when only a record of the host's former identity
// names the task's files, or when the host can't be asked; nothing is
// removed then.
bool take_back_left_overs(const std::string& ssh, const std::string& host,
                          const std::string& task,
                          const quarvel::remote::HostIdentity& identity,
                          const std::string& record_file,
                          const std::string& meta,
                          std::vector<std::string>& existing,
                          std::vector<std::string>& directories) {
  namespace run_record = quarvel::module::remote_run;
  run_record::Record previous;
  std::string error;
  const int loaded = run_record::load(record_file, previous, error);
  if (loaded == 0) return no_record_of_another_identity(host, task, identity);
  if (loaded < 0) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": the record of task " << task
        << "'s runs on remote host " << host << " can't be read: " << error
        << "; nothing copied" << std::endl;
    return false;
  }
  // This process's own earlier run is over: it is starting another.
  const run_record::ProcessIdentity self = run_record::this_process();
  const bool earlier_run_of_this_process =
      previous.owner.pid == self.pid && previous.owner.start == self.start;
  if (run_record::is_running(previous.owner) && !earlier_run_of_this_process) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": a run of task " << task << " (process "
        << previous.owner.pid << ") still works on remote host " << host
        << "; nothing copied" << std::endl;
    return false;
  }
  std::vector<std::string> metas = {meta};
  if (!previous.meta.empty() && previous.meta != meta)
    metas.push_back(previous.meta);
  std::string input;
  const std::string command = ssh + quarvel::remote::remote_shell_word(
                                        recovery_text(previous, metas, input),
                                        quarvel::remote::Wrap::kApostrophes);
  QvLogStream(QvLogLvl::Info)
      << "Removing what an interrupted run of task " << task
      << " left on remote host: " << host << std::endl;
  std::string output;
  const int status = run_remote_step(host, "recovery", command, output,
                                     QvLogLvl::Error, &input);
  if (status == quarvel::remote::kStepTimedOut) return false;
  if (status != 0) {
    std::string cause = quarvel::outside_tail(output);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' '))
      cause.pop_back();
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": the recovery of what an interrupted run of "
        << "task " << task << " left on remote host " << host
        << " failed with exit status " << status << ": "
        << (cause.empty() ? std::string("(no output)") : cause)
        << "; nothing copied. The command: "
        << qv_utils_common::command_for_message(command) << std::endl;
    return false;
  }
  const std::vector<std::string> answers = output_lines(output);
  if (std::find(answers.begin(), answers.end(), "no-processes") !=
      answers.end()) {
    std::vector<std::string> standing;
    for (const std::string& answer : answers) {
      std::size_t index = 0;
      if (survey_index(answer, "stands ", previous.copies.size(), index))
        standing.push_back(previous.copies[index].first);
      else if (answer == "stands-meta")
        standing.push_back(previous.meta);
    }
    if (!standing.empty()) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature << ": on remote host " << host
          << " no process can be seen (no /proc there), so whether the tool "
             "of an interrupted run of task "
          << task
          << " still uses the files it left can't be told; they are kept, "
             "nothing copied: "
          << recorded_files(previous, &standing)
          << " (once that run's tool has ended there, remove them on " << host
          << " by hand; this host's record of them, "
          << quarvel::as_quoted(record_file) << ", then goes with the next run)"
          << std::endl;
      return false;
    }
    // Nothing the record names stands there any more: it has done its part.
    QvLogStream(QvLogLvl::Info)
        << "None of the files an interrupted run of task " << task
        << " left on remote host " << host
        << " stands there any more; its record goes: " << record_file
        << std::endl;
    run_record::forget(record_file);
    directories = previous.directories;
    return true;
  }
  std::vector<std::string> removed;
  for (const std::string& answer : answers) {
    std::size_t index = 0;
    if (answer.compare(0, 4, "busy") == 0) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature << ": on remote host " << host << " process(es)"
          << quarvel::outside_tail(answer.substr(4))
          << " still use the meta file " << quarvel::as_quoted(meta)
          << " of task " << task
          << "; the files an interrupted run left there are kept, nothing "
             "copied (end those processes there, then run again)"
          << std::endl;
      return false;
    }
    if (survey_index(answer, "removed ", previous.copies.size(), index)) {
      removed.push_back(previous.copies[index].first);
    } else if (answer == "removed-meta") {
      removed.push_back(previous.meta);
    }
  }
  existing.erase(std::remove_if(existing.begin(), existing.end(),
                                [&removed](const std::string& file) {
                                  return std::find(removed.begin(),
                                                   removed.end(),
                                                   file) != removed.end();
                                }),
                 existing.end());
  directories = previous.directories;
  return true;
}

// The folders of `shared` once each: by identity where the folder is here,
// by spelling otherwise.
std::string shared_folder_names(const std::vector<std::string>& shared) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::set<std::string> spelled;
  std::string names;
  for (const std::string& folder : shared) {
    struct stat info {};
    const bool new_folder = ::stat(folder.c_str(), &info) == 0
                                ? seen.emplace(info.st_dev, info.st_ino).second
                                : spelled.insert(folder).second;
    if (new_folder)
      names += (names.empty() ? "" : ", ") + quarvel::as_quoted(folder);
  }
  return names;
}

// The remote road of one backup, step by step: the tool's command, the
// host's checks, the survey of what stands there, the recovery of an
// interrupted run, the record of the copies, the copies, the tool's run and
// the meta file's way back.  Each step logs its own failure and answers
// false; the road stops at the first false.
class RemoteRoad {
 public:
  explicit RemoteRoad(QvModuleUniversal& module)
      : module_(module),
        options_(module.options_),
        host_(options_.remote_backup_host),
        user_(options_.remote_backup_user),
        state_directory_(module.snapshot_directory_path()),
        meta_(module.meta_filename()),
        secret_(module.get_task_secret()),
        list_file_(options_.resource_list_file),
        restrictions_(options_.restriction_list_location) {}
  RemoteRoad(const RemoteRoad&) = delete;
  RemoteRoad& operator=(const RemoteRoad&) = delete;

  // The tool's command line, refused for what a remote run can't do.
  bool build_command();
  // The host: its name and user, the connection, its identity (not this
  // host), the operation directory there.
  bool check_host();
  // What the run will copy and make there, and the survey of what stands
  // there already (shared folders refused).
  bool survey();
  // What an interrupted run of the task left there, taken back; a file the
  // run would write that stands there otherwise refuses the run.
  bool recover();
  // The record of the copies saved before anything is made there, then the
  // folders made.
  bool record_and_make_folders();
  // The copies, then the record names the meta file the tool will write.
  bool copy();
  // The tool's own run there.
  bool run_tool();
  // The meta file brought back, the host cleaned up, the meta file checked
  // here.
  bool fetch_meta();

 private:
  // One housekeeping step there, within its bound.
  int run(const char* step, const std::string& command) {
    output_.clear();
    return run_remote_step(host_, step, command, output_);
  }
  bool fail_and_clean(const std::string& command,
                      const std::string& more = "") {
    log_command_failure(kRemoteSignature, QvLogLvl::Error, command, output_,
                        more);
    module_.cleanup_remote_host(ssh_);
    return false;
  }
  bool save_record(const char* after) {
    std::string error;
    if (quarvel::module::remote_run::save(record_file_, record_, error))
      return true;
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": can't record the run's copies: " << error
        << after << std::endl;
    return false;
  }

  QvModuleUniversal& module_;
  const QvModuleOptions& options_;
  const std::string& host_;
  const std::string& user_;
  const std::string state_directory_;
  const std::string meta_;
  const std::string secret_;
  const std::string& list_file_;
  const std::string& restrictions_;

  std::string cmd_;
  bool restriction_list_exists_ = false;
  std::string restrictions_copy_;
  std::string reference_;
  std::string ssh_;
  std::string output_;
  quarvel::remote::HostIdentity identity_;
  quarvel::module::remote_run::Record record_;
  std::string record_file_;
  // The folders the run makes there (the state directory first), and
  // whether each stood there before.
  std::vector<std::string> directories_;
  std::vector<bool> directory_there_;
  // The files the run writes there that stand there already.
  std::vector<std::string> existing_;
};

bool RemoteRoad::build_command() {
  try {
    if (!module_.make_backup_cmd_common(cmd_)) return false;
    if (options_.autonomous) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature
          << ": Autonomous mode is not supported for remote backup qvfd mode"
          << std::endl;
      return false;
    }
    cmd_ += quarvel::module::media_server_target(options_, secret_, meta_);
    if (options_.make_signature) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature
          << ": Digital signature is not supported for remote backup qvfd mode"
          << std::endl;
      return false;
    }
    restriction_list_exists_ =
        !restrictions_.empty() && fs::exists(restrictions_);
    if (restriction_list_exists_)
      restrictions_copy_ =
          state_directory_ + "/" + fs::path(restrictions_).filename().string();
    if (options_.local_restrictions && restriction_list_exists_)
      cmd_ += " -X " + shell_quoted(restrictions_copy_);
    if (options_.crypto_algorithm != kNoCrypt) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature
          << ": Encrytping signature is not supported for remote backup qvfd "
             "mode"
          << std::endl;
      return false;
    }
    // The tool there reads the reference of an incremental or differential
    // run at the path the command names: the run copies it to that path.
    if ((options_.backup_type == 2 && !module_.incremental_without_reference) ||
        options_.backup_type == 3)
      reference_ = options_.unpacked_meta_file;
    if (!reference_.empty() && reference_.front() != '/') {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature << ": the reference meta file "
          << quarvel::as_quoted(reference_)
          << " is not an absolute path, so it has no place on remote host "
          << host_ << "; nothing copied" << std::endl;
      return false;
    }
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": filesystem error: " << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": exception: " << e.what() << std::endl;
    return false;
  }
  cmd_ += " 2>&1";
  return true;
}

bool RemoteRoad::check_host() {
  // A user beginning with "-" would be read by ssh as an option; the host's
  // own checks are those of every remote command.
  std::string why;
  if (!remote::valid_host(host_, why) || user_.empty() || user_[0] == '-' ||
      user_.find_first_of("@:") != std::string::npos) {
    if (why.empty()) why = "invalid user";
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": invalid remote host "
        << quarvel::as_quoted(host_) << " or user " << quarvel::as_quoted(user_)
        << ": " << why << std::endl;
    return false;
  }
  ssh_ = remote::ssh_prefix(path::kSsh, user_, host_, remote::Login::kOption,
                            true);

  QvLogStream(QvLogLvl::Info)
      << "Testing connection to remote host: " << host_ << std::endl;
  if (run("connection test",
          ssh_ + " -o ConnectTimeout=" +
              std::to_string(remote::kConnectTimeoutSeconds) +
              " -o PasswordAuthentication=no -o PubkeyAuthentication=yes"
              " -o BatchMode=yes 'exit 0'") != 0) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": the ssh unable to connect. "
        << "command output: " << quarvel::outside_tail(output_) << "\n"
        << "ssh connection failed to: " << host_ << std::endl;
    return false;
  }

  // The clean-up below removes the copies by path: on this very host (by
  // whatever name it was reached) they are the task's own files.  A host
  // without a machine id is told apart by its node name.
  const std::string identity_command =
      ssh_ + remote::remote_shell_word(
                 std::string("printf 'node %s\\n' \"$(uname -n)\"; printf "
                             "'machine-id %s\\n' \"$(head -n 1 ") +
                 path::kMachineId + " 2>/dev/null)\"");
  const int identity_status = run("identity query", identity_command);
  if (identity_status != 0 ||
      !keyed_value(output_lines(output_), "node", identity_.node_name) ||
      identity_.node_name.empty()) {
    log_command_failure(kRemoteSignature, QvLogLvl::Error, identity_command,
                        output_);
    return false;
  }
  keyed_value(output_lines(output_), "machine-id", identity_.machine_id);
  if (remote::is_this_host(identity_)) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": remote host " << host_
        << " is this host (node name "
        << quarvel::outside_text(identity_.node_name) << ", machine id "
        << quarvel::outside_text(identity_.machine_id) << ")" << std::endl;
    return false;
  }

  const std::string& directory = options_.tmp_operation_directory;
  if (run("folder test", ssh_ + remote::remote_shell_word(
                                    "test -d " + shell_quoted(directory))) !=
      0) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature
        << "command output: " << quarvel::outside_tail(output_) << "\n"
        << "folder: " << directory
        << " does not exist on remote host: " << host_ << std::endl;
    return false;
  }
  return true;
}

bool RemoteRoad::survey() {
  // Before anything is written there: a folder of the run that the two
  // hosts share would make the clean-up there remove this host's files, and
  // a file already at a path the run writes there is not the run's to
  // overwrite or remove, unless this host's record shows it is a copy an
  // interrupted run of the task left there.
  std::vector<std::string> folders;
  auto add_folder = [&folders](const std::string& folder) {
    const std::string normal =
        folder.empty() ? folder : quarvel::module::normal_resource_path(folder);
    if (!normal.empty() &&
        std::find(folders.begin(), folders.end(), normal) == folders.end())
      folders.push_back(normal);
  };
  const std::string list_directory =
      list_file_.empty() ? std::string()
                         : fs::path(list_file_).parent_path().string();
  const std::string reference_directory =
      reference_.empty() ? std::string()
                         : fs::path(reference_).parent_path().string();
  add_folder(options_.tmp_operation_directory);
  add_folder(state_directory_);
  add_folder(list_directory);
  add_folder(fs::path(secret_).parent_path().string());
  add_folder(path::kTasksDirectory);
  add_folder(reference_directory);
  // What the run copies there, in the order of the copies: the path there
  // and a salted hash of the content (by which a later run knows the copy
  // as this run's), taken as each file is read, so no content is held.
  namespace run_record = quarvel::module::remote_run;
  record_.owner = run_record::this_process();
  record_.salt = run_record::new_salt();
  {
    std::vector<std::pair<std::string, std::string>> sources = {
        {secret_, secret_}};
    if (!list_file_.empty()) sources.emplace_back(list_file_, list_file_);
    if (restriction_list_exists_)
      sources.emplace_back(restrictions_, restrictions_copy_);
    if (!reference_.empty()) sources.emplace_back(reference_, reference_);
    for (const auto& [source, there] : sources) {
      quarvel::FileReading reading;
      std::string error;
      if (!quarvel::read_whole_file(source, reading, error)) {
        QvLogStream(QvLogLvl::Error) << kRemoteSignature << ": " << error
                                     << ", nothing copied" << std::endl;
        return false;
      }
      record_.copies.emplace_back(
          there, run_record::salted_hash(record_.salt, reading.content));
    }
  }
  std::vector<std::string> targets;
  for (const auto& copy : record_.copies) targets.push_back(copy.first);
  targets.push_back(meta_);
  // The folders the run makes there; the state directory first.
  directories_ = {state_directory_};
  if (!list_directory.empty()) directories_.push_back(list_directory);
  directories_.push_back(path::kTasksDirectory);
  if (!reference_directory.empty()) directories_.push_back(reference_directory);
  directory_there_.assign(directories_.size(), false);

  // A killed run's probe files here are of no use to anyone: those in its
  // own D/N and D/N.snap_dir too, whatever this run's archive name.
  quarvel::module::remote_run::remove_stale_probe_marks_below(
      options_.tmp_operation_directory);
  for (const std::string& folder : folders)
    quarvel::module::remote_run::remove_stale_probe_marks(folder);
  SharedFolderProbe probe(folders);
  active_probe = &probe;
  std::string error;
  try {
    if (!probe.make_local_marks(error)) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature << ": can't make a probe file: " << error
          << std::endl;
      return false;
    }
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": exception: " << e.what() << std::endl;
    return false;
  }
  const std::string survey =
      ssh_ +
      remote::remote_shell_word(probe.remote_survey(targets, directories_),
                                remote::Wrap::kApostrophes);
  const int survey_status = run("survey", survey);
  const std::vector<std::string> answers = output_lines(output_);
  const std::string survey_output = output_;
  std::vector<std::string> shared = probe.remote_marks_seen_here();
  std::vector<std::string> stale_marks;
  for (const std::string& answer : answers) {
    std::size_t index = 0;
    const std::string::size_type blank = answer.find(' ', 5);
    if (blank == std::string::npos ||
        !survey_index(answer.substr(0, blank), "mark ", folders.size(), index))
      continue;
    const std::string name = answer.substr(blank + 1);
    if (quarvel::module::remote_run::is_stale_probe_mark(name))
      stale_marks.push_back(folders[index] + "/" + name);
  }
  const std::string removal =
      ssh_ + remote::remote_shell_word(probe.remote_marks_removal(stale_marks),
                                       remote::Wrap::kApostrophes);
  const int removal_status = run("probe files' removal", removal);
  if (removal_status == remote::kStepTimedOut) return false;
  if (removal_status != 0)
    log_command_failure(kRemoteSignature, QvLogLvl::Warning, removal, output_);
  if (survey_status != 0) {
    log_command_failure(kRemoteSignature, QvLogLvl::Error, survey,
                        survey_output);
    return false;
  }
  for (const std::string& answer : answers) {
    std::size_t index = 0;
    if (survey_index(answer, "dir ", directories_.size(), index)) {
      directory_there_[index] = true;
    } else if (survey_index(answer, "shared ", folders.size(), index)) {
      shared.push_back(folders[index]);
    } else if (survey_index(answer, "exists ", targets.size(), index)) {
      existing_.push_back(targets[index]);
    }
  }
  if (!shared.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": remote host " << host_
        << " shares files with this host (a file made on one side shows on "
           "the other) in: "
        << shared_folder_names(shared)
        << "; its clean-up would remove this host's files, nothing copied"
        << std::endl;
    return false;
  }
  return true;
}

bool RemoteRoad::recover() {
  record_file_ =
      quarvel::module::remote_run::record_path(options_.task_id, identity_);
  record_.task = options_.task_id;
  record_.host = host_;
  record_.identity = identity_;
  if (!take_back_left_overs(ssh_, host_, options_.task_id, identity_,
                            record_file_, meta_, existing_,
                            record_.directories))
    return false;
  if (!existing_.empty()) {
    std::string names;
    for (const std::string& file : existing_)
      names += (names.empty() ? "" : ", ") + quarvel::as_quoted(file);
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": remote host " << host_
        << " already has a file the run would write there: " << names
        << "; it is kept, nothing copied (it is not a copy this host "
           "recorded; if it is left from an earlier run, remove it on "
        << host_ << " by hand)" << std::endl;
    return false;
  }
  return true;
}

bool RemoteRoad::record_and_make_folders() {
  // A folder an interrupted run made is the run's to remove as well.
  for (std::size_t k = 0; k < directories_.size(); ++k) {
    const bool made_before =
        std::find(record_.directories.begin(), record_.directories.end(),
                  directories_[k]) != record_.directories.end();
    const bool made = !directory_there_[k] || made_before;
    if (k == 0) {
      module_.remote_state_directory_made = made;
    } else if (made && directories_[k] != state_directory_ &&
               std::find(module_.remote_directories_made.begin(),
                         module_.remote_directories_made.end(),
                         directories_[k]) ==
                   module_.remote_directories_made.end()) {
      module_.remote_directories_made.push_back(directories_[k]);
    }
  }
  record_.directories.clear();
  if (module_.remote_state_directory_made)
    record_.directories.push_back(state_directory_);
  for (const std::string& made : module_.remote_directories_made)
    record_.directories.push_back(made);
  if (!save_record("; nothing copied")) return false;
  module_.remote_run_record = record_file_;
  module_.remote_reference_meta = reference_;

  QvLogStream(QvLogLvl::Info)
      << "Creating directories on remote host: " << host_ << std::endl;
  std::string mkdir_operands;
  for (const std::string& folder : directories_)
    mkdir_operands +=
        (mkdir_operands.empty() ? "" : " ") + shell_quoted(folder);
  const std::string mkdir =
      ssh_ + remote::remote_shell_word("mkdir -p " + mkdir_operands);
  if (run("folders' creation", mkdir) != 0) {
    log_command_failure(kRemoteSignature, QvLogLvl::Error, mkdir, output_);
    return false;
  }
  return true;
}

bool RemoteRoad::copy() {
  // From the first copy on, a termination cleans the host up.
  module_.remote_run_ssh = ssh_;
  QvLogStream(QvLogLvl::Info)
      << "Coping files to remote host: " << host_ << std::endl;
  std::vector<std::string> copies = {
      remote::scp_command(path::kScp, shell_quoted(secret_),
                          remote::scp_remote_target(user_, host_, secret_))};
  if (!list_file_.empty())
    copies.push_back(remote::scp_command(
        path::kScp, shell_quoted(list_file_),
        remote::scp_remote_target(user_, host_, list_file_)));
  if (restriction_list_exists_)
    copies.push_back(remote::scp_command(
        path::kScp, shell_quoted(restrictions_),
        remote::scp_remote_target(user_, host_, state_directory_)));
  if (!reference_.empty())
    copies.push_back(remote::scp_command(
        path::kScp, shell_quoted(reference_),
        remote::scp_remote_target(user_, host_, reference_)));
  for (const std::string& copy : copies)
    if (run("copy", copy) != 0) return fail_and_clean(copy);

  // From here on the tool may write the meta file there: the record says so
  // before it starts.
  record_.meta = meta_;
  if (!save_record("")) {
    module_.cleanup_remote_host(ssh_);
    return false;
  }
  return true;
}

bool RemoteRoad::run_tool() {
  QvLogStream(QvLogLvl::Info)
      << "Starting remote QVFD execution on remote host: " << host_
      << std::endl;
  const std::string remote_cmd = ssh_ + remote::remote_shell_word(cmd_);
  std::string qvfd_output;
  std::string progress;
  pid_t pid = 0;
  bool ran = false;
  {
    RemoteRunMark mark(module_.qvfd_on_remote_host);
    ran = module_.run_qvfd_command(remote_cmd, qvfd_output, pid, progress);
  }
  if (!ran) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": remote QVFD command " << remote_cmd << "\n"
        << " produced an error, "
        << "qvfd out: " << quarvel::outside_text(qvfd_output) << std::endl;
    // A session that broke off leaves the tool running there.
    if (module_.qvfd_remote_pid > 0) module_.end_remote_tool(ssh_);
    module_.cleanup_remote_host(ssh_);
    return false;
  }
  QvLogStream(QvLogLvl::Info)
      << "Remote QVFD execution finished successfully" << std::endl;
  return true;
}

bool RemoteRoad::fetch_meta() {
  const std::string test_meta =
      ssh_ + remote::remote_shell_word("test -f " + shell_quoted(meta_));
  if (run("meta file test", test_meta) != 0)
    return fail_and_clean(
        test_meta,
        "\nmetafile: " + meta_ + " does not exist on remote host: " + host_);

  QvLogStream(QvLogLvl::Info)
      << "Coping resulting files from remote host: " << host_ << std::endl;
  const std::string fetch = remote::scp_command(
      path::kScp, remote::scp_remote_source(user_, host_, meta_),
      shell_quoted(meta_));
  if (run("meta file's copy", fetch) != 0) return fail_and_clean(fetch);

  if (!module_.cleanup_remote_host(ssh_))
    QvLogStream(QvLogLvl::Warning)
        << kRemoteSignature << ": unable to cleanup remote host: " << host_
        << std::endl;
  // What the state is packed from: the meta file must be here after the
  // clean-up there.
  const quarvel::module::MetaFile fetched = quarvel::module::meta_file_in(
      module_.held_state_directory, state_directory_,
      options_.archive_name + ".meta");
  if (fetched != quarvel::module::MetaFile::kHeld) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": the meta file " << meta_ << " "
        << quarvel::module::meta_file_fault(fetched)
        << " on this host after the run on remote host: " << host_ << std::endl;
    return false;
  }
  return true;
}

}  // namespace

// The backup road calls this for a remote host; a local run otherwise.
bool QvModuleUniversal::make_backup() {
  if (options_.remote_backup_host.empty()) return make_backup_locally();
  return make_backup_remotely();
}

bool QvModuleUniversal::make_backup_remotely() {
  backup_succeeded = false;
  RemoteRunScope scope(*this);
  RemoteRoad road(*this);
  if (!road.build_command() || !road.check_host() || !road.survey() ||
      !road.recover() || !road.record_and_make_folders() || !road.copy() ||
      !road.run_tool() || !road.fetch_meta())
    return false;
  backup_succeeded = true;
  return true;
}

bool QvModuleUniversal::cleanup_remote_host(const std::string& ssh_prefix) {
  QvLogStream(QvLogLvl::Info) << "Cleaning remote host" << std::endl;
  if (host_unanswering) {
    QvLogStream(QvLogLvl::Warning)
        << kCleanupSignature << ": remote host " << options_.remote_backup_host
        << " did not answer in time; what the run copied there stays "
           "recorded, and the next run of the task removes it"
        << std::endl;
    return false;
  }
  bool result = true;
  const std::string state_directory = snapshot_directory_path();
  std::string files;
  if (!options_.resource_list_file.empty())
    files += " " + shell_quoted(options_.resource_list_file);
  files += " " + shell_quoted(get_task_secret());
  files += " " + shell_quoted(meta_filename());
  try {
    const std::string& restrictions = options_.restriction_list_location;
    if (!restrictions.empty() && fs::exists(restrictions))
      files += " " + shell_quoted(state_directory + "/" +
                                  fs::path(restrictions).filename().string());
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Warning)
        << kCleanupSignature << ": " << e.what() << std::endl;
  }
  if (!remote_reference_meta.empty())
    files += " " + shell_quoted(remote_reference_meta);
  // A copy already gone is no failure: the record must not outlive a run
  // that merely failed.
  std::vector<std::string> commands = {
      ssh_prefix +
      remote::remote_shell_word("rm -f" + files, remote::Wrap::kApostrophes)};
  // A state directory the host had before the run is not the run's.
  if (remote_state_directory_made)
    commands.push_back(
        ssh_prefix +
        remote::remote_shell_word("rmdir " + shell_quoted(state_directory)));
  // The other folders the run made, the deepest first.
  std::vector<std::string> made = remote_directories_made;
  std::sort(made.begin(), made.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
  std::string folders;
  for (const std::string& folder : made) folders += " " + shell_quoted(folder);
  if (!folders.empty())
    commands.push_back(ssh_prefix +
                       remote::remote_shell_word("rmdir" + folders));
  // ssh's own status when the host could not be reached.
  constexpr int kSshFailed = 255;
  std::string output;
  bool copies_gone = false;
  bool every_folder_asked = true;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    output.clear();
    const int status = run_remote_step(
        options_.remote_backup_host,
        i == 0 ? "removal of the copies" : "removal of the folders",
        commands[i], output, QvLogLvl::Warning);
    if (status == remote::kStepTimedOut) {
      every_folder_asked = false;
      result = false;
      break;
    }
    if (status != 0) {
      log_command_failure(kCleanupSignature, QvLogLvl::Warning, commands[i],
                          output);
      result = false;
    }
    if (i == 0) {
      copies_gone = status == 0;
    } else if (status == kSshFailed || status < 0) {
      every_folder_asked = false;
    }
  }
  // The record goes only after the last folder's removal was asked there (a
  // folder that is not empty again stays, as the tool's own state keeps the
  // state directory): until then a later run takes back what is left.
  if (copies_gone && every_folder_asked && !remote_run_record.empty()) {
    quarvel::module::remote_run::forget(remote_run_record);
    remote_run_record.clear();
  }
  return result;
}

void QvModuleUniversal::record_remote_tool() {
  if (remote_run_record.empty() || qvfd_remote_pid <= 0) return;
  namespace run_record = quarvel::module::remote_run;
  run_record::Record record;
  std::string error;
  if (run_record::load(remote_run_record, record, error) == 1) {
    // Saved only when what it holds changes.
    if (record.tool_pid == qvfd_remote_pid) return;
    record.tool_pid = qvfd_remote_pid;
    if (run_record::save(remote_run_record, record, error)) return;
  }
  QvLogStream(QvLogLvl::Warning)
      << kRemoteSignature << ": the remote QVFD process " << qvfd_remote_pid
      << " is not recorded (" << error
      << "); if the run is killed, the next run can't end it" << std::endl;
}

bool QvModuleUniversal::end_remote_tool(const std::string& ssh_prefix) {
  const int pid = qvfd_remote_pid;
  if (pid <= 0 || host_unanswering) return false;
  QvLogStream(QvLogLvl::Info)
      << "Ending remote QVFD process " << pid
      << " on remote host: " << options_.remote_backup_host << std::endl;
  const std::string command =
      ssh_prefix +
      remote::remote_shell_word(
          remote_tool_command(
              pid, meta_filename(),
              "kill -TERM -- -$g $p 2>/dev/null; kill -CONT -- -$g "
              "2>/dev/null; i=0; while kill -0 $p 2>/dev/null && [ $i -lt 20 "
              "]; do sleep 0.1; i=$((i+1)); done; kill -KILL -- -$g "
              "2>/dev/null; true"),
          remote::Wrap::kApostrophes);
  std::string output;
  if (remote::run_step(command, output) != 0) {
    QvLogStream(QvLogLvl::Debug)
        << "no remote QVFD process " << pid
        << " left to end: " << quarvel::outside_tail(output) << std::endl;
    return false;
  }
  qvfd_remote_pid = 0;
  return true;
}

QvModuleUniversal::RemoteToolStop
QvModuleUniversal::unasked_remote_tool_stop() {
  const int pid = qvfd_remote_pid;
  // Read before the first look: the host answers seconds later, and a pause
  // made and undone meanwhile leaves no other trace by then.
  const std::sig_atomic_t pauses = QvModuleSignalHandler::pause_generation();
  if (pid <= 0 || remote_run_ssh.empty() || remote_tool_paused ||
      QvModuleSignalHandler::pause_under_way())
    return {};
  // The state and, while stopped, the stop signal (the last field of its
  // stat line there).
  const std::string command =
      remote_run_ssh +
      remote::remote_shell_word(
          remote_tool_command(pid, meta_filename(),
                              "s=$(cat /proc/$p/stat) && printf 'state %s\\n' "
                              "\"${s##*) }\""),
          remote::Wrap::kApostrophes);
  std::string output;
  if (remote::run_step(command, output) != 0) return {};
  // A pause asked, made or undone while the host was asked: the state it
  // shows may be that pause's stop.  The next look tells.
  if (remote_tool_paused || QvModuleSignalHandler::pause_under_way() ||
      QvModuleSignalHandler::pause_generation() != pauses)
    return {};
  const std::vector<std::string> lines = output_lines(output);
  for (const std::string& line : lines) {
    if (line.rfind("state T ", 0) != 0) continue;
    const std::size_t blank = line.find_last_of(' ');
    const int signal = std::atoi(line.c_str() + blank + 1);
    return {pid, signal > 0 && signal < 65 ? signal : 0};
  }
  return {};
}

void QvModuleUniversal::report_remote_tool_stop(
    const std::string& cmd, const RemoteToolStop& stop) const {
  QvLogStream(QvLogLvl::Error)
      << kRemoteSignature << ": the remote QVFD process " << stop.pid
      << " on remote host " << options_.remote_backup_host << " stopped by "
      << qv_utils_common::stop_signal_name(stop.signal)
      << " without the module asking for it; it and its process group were "
         "ended: "
      << qv_utils_common::command_for_message(cmd) << std::endl;
}

bool QvModuleUniversal::signal_remote_tool(int sig) {
  const bool pause = sig == SIGTSTP;
  if (!pause && sig != SIGCONT) return false;
  if (!pause && !remote_tool_paused) return false;
  const std::string& host = options_.remote_backup_host;
  if (remote_run_ssh.empty() || qvfd_remote_pid <= 0) {
    if (pause)
      QvLogStream(QvLogLvl::Warning)
          << kRemoteSignature << ": the remote QVFD run on remote host " << host
          << " can't be paused: its process is not known yet; only "
          << "the local ssh client is stopped" << std::endl;
    return false;
  }
  const std::string command =
      remote_run_ssh + remote::remote_shell_word(
                           remote_tool_command(qvfd_remote_pid, meta_filename(),
                                               pause ? "kill -STOP -- -$g"
                                                     : "kill -CONT -- -$g"),
                           remote::Wrap::kApostrophes);
  std::string output;
  if (remote::run_step(command, output) != 0) {
    QvLogStream(QvLogLvl::Warning)
        << kRemoteSignature << ": the remote QVFD run on remote host " << host
        << (pause ? " can't be paused" : " can't be continued")
        << "; only the local ssh client is "
        << (pause ? "stopped" : "continued")
        << ". command output: " << quarvel::outside_tail(output) << std::endl;
    return false;
  }
  remote_tool_paused = pause;
  QvLogStream(QvLogLvl::Info)
      << "Remote QVFD process " << qvfd_remote_pid << " on remote host " << host
      << (pause ? " stopped" : " continued") << std::endl;
  // The parent process reads the pause and resume lines while the tool is
  // quiet: they must not wait in a buffer.
  std::cout.flush();
  return true;
}

void QvModuleUniversal::end_interrupted_remote_run() {
  if (active_probe != nullptr) active_probe->remove_local_marks();
  if (remote_run_ssh.empty()) return;
  const std::string ssh = remote_run_ssh;
  remote_run_ssh.clear();
  end_remote_tool(ssh);
  cleanup_remote_host(ssh);
}
