// The backup run on another host through ssh: the task's files copied there
// with scp, the archiving tool started there, its meta file copied back and
// the host cleaned up again.
#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/qv_module_backup.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;
namespace path = quarvel::module::path;
using quarvel::shell_quoted;

namespace {

constexpr char kRemoteSignature[] =
    "bool QvModuleUniversal::make_backup_remotely()";
constexpr char kCleanupSignature[] =
    "bool QvModuleUniversal::cleanup_remote_host(const string&)";
constexpr char kNoCrypt[] = "nocrypt";
constexpr int kConnectTimeoutSeconds = 5;

// A command for the remote shell (its values already quoted for that shell)
// as one word of the local command line.  Ordinary text keeps its double
// quotes; text holding a character that the local shell would still act on
// inside double quotes ("$", "`", "\", '"') goes in apostrophes instead, so
// it reaches the remote shell unchanged.
std::string remote_word(const std::string& remote_command) {
  if (remote_command.find_first_of("$`\\\"") == std::string::npos)
    return quarvel::as_quoted(remote_command);
  return shell_quoted(remote_command);
}

// A file on the remote host as scp names it, one word for the local shell;
// scp takes a copy's destination there literally.
std::string scp_target(const std::string& user, const std::string& host,
                       const std::string& file) {
  return shell_quoted(user + "@" + host + ":" + file);
}

// A source file on the remote host: scp reads it as a pattern there, so its
// pattern characters are escaped to name that one file.
std::string scp_source(const std::string& user, const std::string& host,
                       const std::string& file) {
  std::string literal;
  for (char c : file) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') literal += '\\';
    literal += c;
  }
  return scp_target(user, host, literal);
}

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

std::string local_machine_id() {
  std::ifstream in(path::kMachineId);
  std::string id;
  std::getline(in, id);
  return id;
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

void log_command_failure(const char* signature, QvLogLvl::Level level,
                         const std::string& command, const std::string& output,
                         const std::string& more = "") {
  QvLogStream(level) << signature
                     << ": the following command produced an error: " << command
                     << "\n"
                     << "command output: " << output << more << std::endl;
}

}  // namespace

// The backup road calls this for a remote host; a local run otherwise.
bool QvModuleUniversal::make_backup() {
  if (options_.remote_backup_host.empty()) return make_backup_locally();
  return make_backup_remotely();
}

bool QvModuleUniversal::make_backup_remotely() {
  backup_succeeded = false;
  const std::string& host = options_.remote_backup_host;
  const std::string& user = options_.remote_backup_user;
  const std::string state_directory = snapshot_directory_path();
  const std::string meta = meta_filename();
  const std::string secret = get_task_secret();
  const std::string& list_file = options_.resource_list_file;
  const std::string& restrictions = options_.restriction_list_location;

  std::string cmd;
  bool restriction_list_exists = false;
  try {
    if (!make_backup_cmd_common(cmd)) return false;
    if (options_.autonomous) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature
          << ": Autonomous mode is not supported for remote backup qvfd mode"
          << std::endl;
      return false;
    }
    cmd += quarvel::module::media_server_target(options_, secret, meta);
    if (options_.make_signature) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature
          << ": Digital signature is not supported for remote backup qvfd mode"
          << std::endl;
      return false;
    }
    restriction_list_exists = !restrictions.empty() && fs::exists(restrictions);
    if (options_.local_restrictions && restriction_list_exists)
      cmd += " -X " + shell_quoted(state_directory + "/" +
                                   fs::path(restrictions).filename().string());
    if (options_.crypto_algorithm != kNoCrypt) {
      QvLogStream(QvLogLvl::Error)
          << kRemoteSignature
          << ": Encrytping signature is not supported for remote backup qvfd "
             "mode"
          << std::endl;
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
  cmd += " 2>&1";

  // A host or user beginning with "-" would be read by ssh as an option.
  if (host.empty() || host[0] == '-' || user.empty() || user[0] == '-') {
    QvLogStream(QvLogLvl::Error) << kRemoteSignature << ": invalid remote host "
                                 << quarvel::as_quoted(host) << " or user "
                                 << quarvel::as_quoted(user) << std::endl;
    return false;
  }
  const std::string ssh = std::string(path::kSsh) + " -q -l " +
                          shell_quoted(user) + " " + shell_quoted(host) + " ";
  std::string output;
  auto run = [&output](const std::string& command) {
    output.clear();
    return qv_utils_common::execute_command(command, output);
  };

  QvLogStream(QvLogLvl::Info)
      << "Testing connection to remote host: " << host << std::endl;
  // Batch mode: a host-key or password question fails at once instead of
  // waiting for an answer nobody gives.
  if (run(ssh + " -o ConnectTimeout=" + std::to_string(kConnectTimeoutSeconds) +
          " -o PasswordAuthentication=no -o PubkeyAuthentication=yes"
          " -o BatchMode=yes 'exit 0'") != 0) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": the ssh unable to connect. "
        << "command output: " << output << "\n"
        << "ssh connection failed to: " << host << std::endl;
    return false;
  }

  // The clean-up below removes the copies by path: on this very host (by
  // whatever name it was reached) they are the task's own files.
  const std::string identity_command =
      ssh + remote_word(std::string("uname -n && cat ") + path::kMachineId);
  const int identity_status = run(identity_command);
  const std::vector<std::string> identity = output_lines(output);
  if (identity_status != 0 || identity.size() < 2) {
    log_command_failure(kRemoteSignature, QvLogLvl::Error, identity_command,
                        output);
    return false;
  }
  if (identity[identity.size() - 2] == qv_utils_common::get_nodename() &&
      identity.back() == local_machine_id()) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": remote host " << host
        << " is this host (node name " << identity[identity.size() - 2]
        << ", machine id " << identity.back() << ")" << std::endl;
    return false;
  }

  const std::string& directory = options_.tmp_operation_directory;
  if (run(ssh + remote_word("test -d " + shell_quoted(directory))) != 0) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << "command output: " << output << "\n"
        << "folder: " << directory << " does not exist on remote host: " << host
        << std::endl;
    return false;
  }

  QvLogStream(QvLogLvl::Info)
      << "Creating directories on remote host: " << host << std::endl;
  std::string directories = shell_quoted(state_directory);
  if (!list_file.empty())
    directories +=
        " " + shell_quoted(fs::path(list_file).parent_path().string());
  directories += " " + shell_quoted(path::kTasksDirectory);
  const std::string mkdir = ssh + remote_word("mkdir -p " + directories);
  if (run(mkdir) != 0) {
    log_command_failure(kRemoteSignature, QvLogLvl::Error, mkdir, output);
    return false;
  }

  auto fail_and_clean = [&](const std::string& command,
                            const std::string& more = "") {
    log_command_failure(kRemoteSignature, QvLogLvl::Error, command, output,
                        more);
    cleanup_remote_host(ssh);
    return false;
  };

  QvLogStream(QvLogLvl::Info)
      << "Coping files to remote host: " << host << std::endl;
  std::vector<std::string> copies = {std::string(path::kScp) + " " +
                                     shell_quoted(secret) + " " +
                                     scp_target(user, host, secret)};
  if (!list_file.empty())
    copies.push_back(std::string(path::kScp) + " " + shell_quoted(list_file) +
                     " " + scp_target(user, host, list_file));
  if (restriction_list_exists)
    copies.push_back(std::string(path::kScp) + " " +
                     shell_quoted(restrictions) + " " +
                     scp_target(user, host, state_directory));
  for (const std::string& copy : copies)
    if (run(copy) != 0) return fail_and_clean(copy);

  QvLogStream(QvLogLvl::Info)
      << "Starting remote QVFD execution on remote host: " << host << std::endl;
  const std::string remote_cmd = ssh + remote_word(cmd);
  std::string qvfd_output;
  std::string progress;
  pid_t pid = 0;
  bool ran = false;
  {
    RemoteRunMark mark(qvfd_on_remote_host);
    ran = run_qvfd_command(remote_cmd, qvfd_output, pid, progress);
  }
  if (!ran) {
    QvLogStream(QvLogLvl::Error)
        << kRemoteSignature << ": remote QVFD command " << remote_cmd << "\n"
        << " produced an error, "
        << "qvfd out: " << qvfd_output << std::endl;
    cleanup_remote_host(ssh);
    return false;
  }
  QvLogStream(QvLogLvl::Info)
      << "Remote QVFD execution finished successfully" << std::endl;

  const std::string test_meta =
      ssh + remote_word("test -f " + shell_quoted(meta));
  if (run(test_meta) != 0)
    return fail_and_clean(
        test_meta,
        "\nmetafile: " + meta + " does not exist on remote host: " + host);

  QvLogStream(QvLogLvl::Info)
      << "Coping resulting files from remote host: " << host << std::endl;
  const std::string fetch = std::string(path::kScp) + " " +
                            scp_source(user, host, meta) + " " +
                            shell_quoted(meta);
  if (run(fetch) != 0) return fail_and_clean(fetch);

  if (!cleanup_remote_host(ssh))
    QvLogStream(QvLogLvl::Warning)
        << kRemoteSignature << ": unable to cleanup remote host: " << host
        << std::endl;
  backup_succeeded = true;
  return true;
}

bool QvModuleUniversal::cleanup_remote_host(const std::string& ssh_prefix) {
  QvLogStream(QvLogLvl::Info) << "Cleaning remote host" << std::endl;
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
  std::string output;
  for (const std::string& command :
       {ssh_prefix + shell_quoted("rm" + files),
        ssh_prefix + remote_word("rmdir " + shell_quoted(state_directory))}) {
    output.clear();
    if (qv_utils_common::execute_command(command, output) != 0) {
      log_command_failure(kCleanupSignature, QvLogLvl::Warning, command,
                          output);
      result = false;
    }
  }
  return result;
}
