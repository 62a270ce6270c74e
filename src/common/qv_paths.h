// The fixed paths of an installed host: the install root and everything the
// program reads or writes under it, and the host tools it runs.  The shipped
// program keeps them all; tests run inside a sandbox with a tmpfs at the
// install root and take the paths from here.
#pragma once

// The install root as a literal, for paths under it spelled where they are
// used (a module's own files).
#define QV_INSTALL_ROOT "/opt/quarvel"

namespace quarvel::path {

inline constexpr char kInstallRoot[] = QV_INSTALL_ROOT;

// ---- under the install root ----------------------------------------------
inline constexpr char kLogDirectory[] = QV_INSTALL_ROOT "/log/";
// The log file the client's configuration names when it names none.
inline constexpr char kClientLogFile[] = QV_INSTALL_ROOT "/log/Quarvel.log";
// The client's main configuration file.
inline constexpr char kClientConfigFile[] = QV_INSTALL_ROOT "/etc/config.file";
// Which log levels are written, the log file's size and rotated copies.
inline constexpr char kLoggerConfig[] = QV_INSTALL_ROOT "/etc/qv_logger.config";
// The task files: secrets, client-defined storages, signature files.
inline constexpr char kTasksDirectory[] = QV_INSTALL_ROOT "/var/tasks/";
// The lock files of the (module, resource) pairs.
inline constexpr char kLocksDirectory[] =
    QV_INSTALL_ROOT "/var/quarvel-modules";
inline constexpr char kMasterKey[] = QV_INSTALL_ROOT "/keys/master-key";
inline constexpr char kSecretKey[] = QV_INSTALL_ROOT "/keys/secret-key.pem";
// What this host recorded of its backup runs on other hosts (the copies a
// run made there), so that a later run knows an interrupted run's files.
inline constexpr char kRemoteRunsDirectory[] =
    QV_INSTALL_ROOT "/var/quarvel-remote-runs";
// The private folders in which restores and the client-defined-storage
// operations unpack a state file, one per run, named by the run that made
// it (so a later run removes those of ended runs); root's alone.
inline constexpr char kPrivateStatesDirectory[] =
    QV_INSTALL_ROOT "/var/quarvel-states";
// The scripts run around an operating-system snapshot.
inline constexpr char kScriptsDirectory[] = QV_INSTALL_ROOT "/scripts";
// The archiving tool.
inline constexpr char kQvfd[] = QV_INSTALL_ROOT "/bin/qvfd";

// ---- host tools and files --------------------------------------------------
inline constexpr char kSsh[] = "/usr/bin/ssh";
inline constexpr char kScp[] = "/usr/bin/scp";
inline constexpr char kTar[] = "/bin/tar";
inline constexpr char kOpenssl[] = "/usr/bin/openssl";
inline constexpr char kBtrfs[] = "/bin/btrfs";
inline constexpr char kLsmod[] = "/sbin/lsmod";
inline constexpr char kLvCreate[] = "/sbin/lvcreate";
inline constexpr char kLvRemove[] = "/sbin/lvremove";
// What tells one host from another (with the node name).
inline constexpr char kMachineId[] = "/etc/machine-id";

}  // namespace quarvel::path
