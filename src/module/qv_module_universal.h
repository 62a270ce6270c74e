// The base class of the backup modules.  A concrete module supplies the pure
// virtual hooks; the command line, the dispatch of operations, the archiver
// runs, state files, client-defined storages, locks and signals live here.
//
// Each operation is one process: init() parses the command line, run() does
// the one operation and returns the process exit code
// (module/qv_module_constants.h).  The members are grouped by concern; each
// group's banner names the source file that defines it (HACKING.md has the
// same map).
// Lines meant for the parent process go straight to standard output; every
// other message is a log record (Error records on standard error).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/qv_held_folder.h"
#include "module/module_handed_file.h"
#include "module/module_last_acts.h"
#include "module/module_os_snapshot.h"
#include "module/module_resource_lock.h"
#include "module/qv_module_options.h"

namespace qv_config {
class ConfigFile;
}  // namespace qv_config

class QvModuleSignalHandler;

class QvModuleUniversal {
 public:
  // A storage that a task allows (client-defined storage record).
  struct ClientDefinedStorageInfo {
    int type = 0;  // 1 local directory, 2 S3, 3 the module's default storage
    int id = 0;
    std::string path;
  };
  // An archive name that carries its storage: type, id, and the plain name.
  struct ClientDefinedArchiveInfo {
    int type = 0;
    int id = 0;
    std::string name;
  };
  // What lsblk tells of one block device.
  struct block_device_info {
    std::string name;
    std::uint64_t size = 0;
    bool ro = false;
    std::string type;
    std::vector<std::string> mountpoints;
    std::string fstype;
    std::string fsver;
    std::string label;
    std::string uuid;
    std::uint64_t fsavail = 0;
  };

  explicit QvModuleUniversal(const QvModuleOptions& options);
  QvModuleUniversal(const QvModuleUniversal&) = delete;
  QvModuleUniversal& operator=(const QvModuleUniversal&) = delete;
  // Restores the default signal dispositions first, then releases the
  // resource lock (its file is deleted when no other process holds it).
  virtual ~QvModuleUniversal();

  // ==== the run: start-up and dispatch (qv_module_universal.cpp) ============
  // Installs the signal handlers, parses the command line and, for backup,
  // restore and the client-defined-storage operations, loads the task's
  // storages.  False: the run cannot go on (exit code 14).
  bool init(int argc, char** argv);
  // Performs the one operation of this process; returns the exit code.
  // Never lets a std::exception out (exit code 13).  The lock files are gone
  // and the client's state file a successful run consumed is deleted when
  // it returns.
  unsigned int run();
  // The same, but the consumed state file is handed to `consumed` instead of
  // being deleted: the entry point deletes it after the module is gone, as
  // the process's last act before its exit (module/module_last_acts.h).
  unsigned int run_to_last_act(quarvel::module::ConsumedStateFile& consumed);

  // ==== hooks of the concrete module ========================================
  // Pure hooks: every module defines them.
  // Backup road, after the lock and the checks: makes the resource ready for
  // the archiver (list file, snapshot); false ends the road with 6.
  virtual bool prepare_resource_before_backup(const bool& replica) = 0;
  // Backup road after the archiver, and termination clean-up: gives the
  // resource back; false ends the road with 6.
  virtual bool release_resource_after_backup() = 0;
  // Before the operations that need the module's configuration; false ends
  // them with 2 (module_config_loaded reports it).
  virtual bool load_module_config() = 0;
  // Inside usage(): prints the module's own lines after the common ones.
  virtual void usage_custom() = 0;
  // Operation 1 (-t): checks the host; the result is the exit code.
  virtual int check_client(const bool& verbose) = 0;
  // The version printed by -V, usage() and the host check.
  virtual std::string get_full_module_version() = 0;
  // Operation 5 (-c): prints the header labels; the result is the exit code.
  virtual int list_header_labels() = 0;
  // Operation 3 (-l): prints every resource; the result is the exit code.
  virtual int list_all_resources() = 0;
  // Operation 4 (-L): the labels, then every resource; the exit code.
  virtual int list_all_resources_with_header_labels() = 0;
  // Backup road, before anything is made: false ends the road with 2.
  virtual bool resource_exists() = 0;
  // Restore road before the archiver runs; false fails the restore (7).
  virtual bool before_restore() = 0;
  // Restore road after the archiver; false fails the restore (7).
  virtual bool after_restore() = 0;
  // Restore road after the last file of a chain (-z last); false fails it.
  virtual bool after_restore_last_file() = 0;
  // Restore road at the very end (replica: true for 13); false fails it.
  virtual bool deployment(const bool& replica) = 0;
  // Operation 15: prints the special backup options of autonomous mode.
  virtual void autonomous_options() = 0;
  // Backup completion with -a (archiving mode): deletes the resource.
  virtual void make_archiving() = 0;
  // Hooks with a default (defined where their concern lives, named below).
  // Storage choice: true when this module can write to a storage of `type`
  // (qv_module_cds.cpp; default: none).
  virtual bool check_supported_client_defined_storage(int type);
  // The name of the archive's signature file in the -d directory
  // (qv_module_work_files.cpp).
  virtual std::string archive_sign_filename();
  // Restore road first step: makes the destination; non-zero fails it with 7
  // (qv_module_restore.cpp).
  virtual int define_restore_directory();
  // Operation 18 (-o): prints the module's restore parameters (default:
  // nothing; qv_module_universal.cpp).
  virtual void list_restore_parameters();
  // After the -e string was read: takes the module's own keys (default:
  // none; qv_module_universal.cpp).
  virtual void load_custom_module_parameters();
  // On the main flow after a termination signal: the operation's clean-up
  // (qv_module_shutdown.cpp).
  virtual void handle_shutdown_signal();
  // Replica road (13) after before_restore: applies the replica; false fails
  // it (qv_module_restore.cpp).
  virtual bool apply_replica();
  // --need_esign: true (exit 0) when `operation` needs the signature data
  // (qv_module_universal.cpp; default: operation 20 only).
  virtual bool need_esign_for_operation(QvModuleOperations operation);
  // Operation 19: deletes the archives at `locations`; false ends with 12
  // (qv_module_cds.cpp; default: warns and answers true).
  virtual bool delete_from_client_defined_storage(
      std::vector<std::pair<int, std::string>> locations);
  // Operation 20: checks the signatures; false ends with 12
  // (qv_module_esign.cpp).
  virtual bool verify_in_client_defined_storage();
  // Operation 20: reads the --esign document; false when it is unusable
  // (qv_module_esign.cpp).
  virtual bool parse_esign_json(const std::string& json,
                                std::string& signed_archive_name,
                                std::string& archive_signature,
                                std::string& snapshot_signature);
  // Configuration upgrade: 0 when option `name` is mandatory
  // (qv_module_universal.cpp; default: every option).
  virtual int get_config_option_presence_type(const std::string& name);
  // Configuration upgrade: the value an option keeps from the old file
  // (qv_module_universal.cpp; default: the old value).
  virtual std::string resolve_config_option_merge_conflict(
      const std::string& name, const std::string& old_value);
  // Restore road after a failed or finished restore: closes what it opened
  // (qv_module_restore.cpp).
  virtual void close_restore();

  // ==== command line (qv_module_cmdline.cpp) ================================
  bool parse_module_options(int argc, char** argv, QvModuleOptions& options);
  void usage(const std::string& program);
  std::ostream& module_properties();
  // The options of this run; the parser, the storage choice and the roads
  // fill parts of it.
  QvModuleOptions options_;

  // ==== parameters: the -e string (qv_module_params.cpp) ====================
  void parce_param_string();
  void init_qvfd_flags();
  bool find_special_param(const std::string& name, std::string& value) const;
  bool has_special_param_passed_from_client(const std::string& name) const;
  std::map<std::string, std::string> special_params;
  std::string hash_algorithm = "sha2";
  int hash_length = 256;
  int block_size = 16384;
  bool file_list = false;
  bool numeric_owner = false;
  bool ignore_errors_snapshot = true;
  std::vector<std::string> qvfd_flag_names;
  std::map<std::string, std::string> qvfd_flags;
  // The last archive of a restore chain (also set by the restore road).
  bool last = false;
  std::string tmp_catalog;
  bool without_deployment_restore = false;

  // ==== local restrictions and the archiver's list file =====================
  // (qv_module_list_file.cpp)
  // The lines of the restriction list: none when no entry stands at its
  // path.  False, after an Error naming the list and the cause, when what
  // stands there can't be read as a regular file (a link that names
  // nothing, a folder, a FIFO, an unreadable file): a backup with -j is
  // then refused, as going on without the list could send what it keeps
  // from leaving the host.
  bool read_local_restrictions(std::vector<std::string>& lines) const;
  // The same, with a list that can't be read giving no lines.
  std::vector<std::string> read_local_restrictions() const;
  // False when the resource is restricted, or the list can't be read.
  bool check_local_restrictions() const;
  // False when `restrictions` (the list's lines) name the resource.
  bool check_local_restrictions(
      const std::vector<std::string>& restrictions) const;
  bool add_to_qvfd_list_file(const std::string& list_file,
                             const std::map<std::string, std::string>& entries,
                             bool append);
  bool append_some_special();
  std::map<std::string, std::string> special_entries;
  // The names the archiver was given for the entries of this backup (each
  // comes back as DEST/<name> in a restore), as the list file holds them.
  std::set<std::string> listed_entry_names;
  // Writes those names, with those of the reference this backup builds on,
  // into the held state directory as "N.qv-names" (one per line), so that
  // the state file tells a restore where the chain's entries land.  False
  // after an Error record.
  bool write_entry_names(const std::string& prefix);

  // ==== configuration upgrade, operation 2 (qv_module_config_upgrade.cpp) ===
  qv_config::ConfigFile get_merged_config(
      const qv_config::ConfigFile& old_config,
      const qv_config::ConfigFile& new_config,
      const qv_config::ConfigFile& update_config);
  bool upgrade_config();

  // ==== locks and the backup roads (qv_module_backup_road.cpp) ==============
  // Points resource_lock at (program file name, `resource`), warning when
  // both names change; false after an Error record.
  bool reassign_resource_locker(const std::string& resource);
  quarvel::module::resource_file_lock resource_lock;
  // The locks of the resources of a -B list, one descriptor each; their
  // files go with the module.
  std::list<quarvel::module::resource_file_lock> list_entry_locks;
  // The locks of the resources' identities, all through one descriptor.
  quarvel::module::shared_key_locks identity_locks;

 protected:
  // The resource lock step of operations 9 to 13.  Without
  // single_data_source it takes nothing and answers true.  Otherwise it points
  // resource_lock at (program file name, key) and tries it once: false after
  // the failure or the busy resource was reported (the road then ends with
  // 2); true with the lock handed to `held`, which releases it when the road
  // returns.
  bool take_resource_lock(const std::string& key,
                          quarvel::module::resource_file_scoped_lock& held);
  // With single_data_source, locks the resource's identity (device and
  // inode: every path that reaches it, a bind or subvol= mount too, meets the
  // same lock) and, for a backup of a list (-B), every listed resource as a
  // backup of it alone would, so the two exclude each other; false after the
  // busy resource or the failure was reported.  A list needs a descriptor
  // per resource: when the limit of open files can't give them, one Error
  // names the number needed and the limit, and nothing is locked.
  bool take_list_entry_locks(
      std::list<quarvel::module::resource_file_scoped_lock>& held);
  // The operation is over: each lock of the run is taken once more without
  // waiting, its file deleted and the lock released, as the locks'
  // destructors would do when the module goes; a lock another process holds
  // by now keeps its file.  Afterwards the module holds no lock file; the
  // byte locks in the shared identity file (which has no file per resource
  // to delete) go with the process.
  void release_resource_locks();
  // False (with an Error naming both) when the reference state file (-s) is
  // the state file this backup writes, or would be unpacked into its state
  // directory.
  bool reference_is_apart_from_new_state() const;
  // -b/-A, -d, -s and every -B entry made absolute against the working
  // directory; the resource and the entries in their normal form.
  void make_backup_paths_absolute();
  // The backup, backup of a list and replica-creation roads (9, 10, 12).
  unsigned int run_backup_road();

 public:
  // ==== archiver runs (qv_module_archiver.cpp) ==============================
  // `cmd` is one simple command (the tool, or ssh carrying it), optionally
  // after "cd DIR && ": the shell runs it with "exec", so the tool is the
  // program's own child and dies with it.
  // `cmd` is what the log shows; `held_cmd`, when given, is what runs: the
  // same line with the paths the run holds reached through their
  // descriptors.
  bool run_qvfd_command(const std::string& cmd, std::string& output, pid_t& pid,
                        std::string& error,
                        const std::string& held_cmd = std::string());
  // Written by the archiver runner, read by the signal handlers: the tool's
  // process id (as its "QVFD PID: " line gave it, or the local ssh child of
  // a remote run) and a process descriptor of it, -1 when none.  The id is
  // taken only once it is confirmed to be the run's own process, and every
  // signal goes through the descriptor, so a number that the tool's end made
  // free again is never signalled.
  volatile std::sig_atomic_t qvfd_pid = 0;
  volatile std::sig_atomic_t qvfd_pidfd = -1;
  // Sets both back to "none" and closes the descriptor.
  void forget_qvfd_process();
  // Exit code 100 of the archiving tool (also set by a snapshot step).
  bool defect = false;

  // ==== backup command (qv_module_backup.cpp) ===============================
  static std::string compress_mode_str(unsigned level);
  std::string get_task_secret();
  // The input files the run hands on, each opened once as the run's own
  // (quarvel::open_own_input) and held to its last use, so the programs it
  // starts read what was checked (quarvel::descriptor_path): the task
  // secret, the -k key (or the public key a signature is checked with).
  quarvel::Fd held_task_secret;
  quarvel::Fd held_key_file;
  // Holds the task secret file.  True when it is held, or nothing stands
  // at its path (whoever reads it then says so; the archiver gets its name
  // below the folder held in handed_task_secret); false after an Error
  // record (`prefix` first) when it can't be used.
  bool hold_task_secret(const std::string& prefix);
  quarvel::module::HandedFile handed_task_secret;
  // How the archiver reaches the task secret: the held descriptor's path
  // with `for_child` once it is held, else its path.
  std::string task_secret_reach(bool for_child);
  // Files the archiver reads by their names, each in the folder the run
  // holds (quarvel::module::HandedFile): an autonomous restore's archive
  // (-r), a restore's file list (-f), the signing key and its passphrase
  // file (--sign, --passin).
  quarvel::module::HandedFile handed_archive_file;
  quarvel::module::HandedFile handed_granular_list;
  quarvel::module::HandedFile handed_signing_key;
  quarvel::module::HandedFile handed_passphrase_file;
  // Opens the file at `path` (`what` names it in records) as the run's own
  // input and takes it in `handed`; one that is missing is taken below its
  // nearest folder (the archiver then says it is missing).  False after an
  // Error record (`prefix` first).
  bool hand_input(const std::string& what, const std::string& path,
                  quarvel::module::HandedFile& handed,
                  const std::string& prefix);
  // Takes `path`, opened and checked as `checked` (null: missing), in
  // `handed`; false after an Error record naming the file and why.
  static bool hand_checked(const std::string& what, const std::string& path,
                           const struct stat* checked,
                           quarvel::module::HandedFile& handed,
                           const std::string& prefix);
  // Appends the signature's options as the archiver reaches its files:
  // the signature in the held D, the passphrase file and the signing key
  // in their held folders.  False after an Error record (`prefix` first).
  bool held_signing_options(std::string& cmd, const std::string& prefix);
  // False after an Error record (`prefix` first) when a file handed to the
  // archiver by its name no longer is the file the run checked.
  bool handed_files_are_as_checked(const std::string& prefix) const;
  bool make_backup_cmd_common(std::string& cmd);
  // The same; `for_child` gives the line the archiver runs, with the list
  // file and the reference's meta file reached through the held folders.
  bool make_backup_cmd_common(std::string& cmd, bool for_child);
  void add_qvfd_options_to_command(std::string& cmd) const;
  bool make_backup_locally();
  // What a backup reads: the resource, or for -B the listed resources, each
  // in its normal form.
  std::vector<std::string> resources_to_back_up() const;
  // The run's own work paths (work directory, state and reference
  // directories, an autonomous archive) that lie inside a resource being
  // backed up, in their normal form; the backup command excludes them.
  std::vector<std::string> work_paths_inside_resources() const;
  bool incremental_without_reference = false;
  // Set when the whole restriction list would make the archiver's command
  // line longer than one argument may be: the -x list then carries only
  // the lines that touch a resource being backed up.
  bool exclusions_within_resources_only = false;
  // Then: how many lines of the list the -x list left out, of how many.
  std::size_t restriction_lines_left_out = 0;
  std::size_t restriction_lines_listed = 0;
  // Set once the backup command succeeded (also by the remote run).
  bool backup_succeeded = false;

  // ==== work files and incremental state (qv_module_work_files.cpp) =========
  std::string archive_filename() const;
  std::string meta_filename() const;
  std::string snapshot_filename() const;
  std::string snapshot_directory_path() const;
  std::string leveldb_directory_path() const;
  std::string reference_snapshot_directory_path() const;
  int unpack_snapshot_file(const std::string& snapshot_file);
  // unpack_snapshot_file into `parent` + "/" + the state file's stem +
  // ".snap_dir"; with `keep_state_file` the client's state file is never
  // deleted (a verification's or a deletion's).
  int unpack_snapshot_file_into(const std::string& snapshot_file,
                                const quarvel::HeldFolder& parent,
                                bool keep_state_file);
  int pack_snapshot_file() const;
  void remove_reference_snapshot_directory();
  // Set by unpack_snapshot_file once this run made the reference directory
  // (only then may it be removed).
  std::string reference_snapshot_directory;
  // The folders of the run, each held open from its check to its last use:
  // D (the -d folder as the caller named it: of a backup, or a restore's
  // destination), the state directory D/N.snap_dir, and the reference
  // directory this run made and unpacked the reference state into.  Every
  // act on them goes through these descriptors, or first confirms that
  // their paths still lead there.
  quarvel::HeldFolder held_operation_directory;
  quarvel::HeldFolder held_state_directory;
  quarvel::HeldFolder held_reference_directory;
  // The private folder a restore's or a replica's reference directory was
  // made in (module/module_private_state.h); it goes with the reference
  // directory.
  quarvel::HeldFolder held_private_directory;
  // Removes the private folder with all it holds, without a record.
  void remove_private_directory();
  // The module's work directory D/N, where its preparation writes the
  // archiver's list file (held by the module that makes it).
  quarvel::HeldFolder held_work_directory;
  // Holds D (made with its missing parents when `make`) and, when it
  // exists, D/N.snap_dir after checking that it is the module's own; with
  // `make` the state directory and its "leveldb" folder are made.  False
  // after an Error record (`prefix` first).
  bool hold_state_directory(bool make, const std::string& prefix);
  // Holds D, made with its missing parents when it is missing (without
  // `make`, a missing D is left missing and nothing is held).  False after
  // an Error record (`prefix` first).
  bool hold_operation_directory(const std::string& prefix, bool make = true);
  // The mode of D (and of its missing parents) when the run makes it: the
  // folders the run keeps in it are its own, what the archiver writes there
  // (an autonomous archive) others may read.
  static constexpr mode_t kOperationDirectoryMode = 0755;
  // Set by hold_operation_directory when this run made D.
  bool operation_directory_made = false;
  // How the archiver reaches what the run hands it, through the folders
  // the run holds ("/proc/<pid>/fd/<n>/<name>"), so that nothing put at
  // their paths meanwhile is read or written in their place; empty when
  // the path is given as spelled.  The archiver's list file, in
  // held_work_directory:
  std::string resource_list_reach;
  // The meta file of the reference (options_.unpacked_meta_file): in
  // held_reference_directory when a state file was unpacked, else in
  // handed_meta_file, the ".meta" file the client named, in its folder.
  std::string unpacked_meta_reach;
  quarvel::module::HandedFile handed_meta_file;
  // The client's state or meta file (-s, -M) as it was opened and checked;
  // tar unpacks it and openssl checks its signature through this.
  quarvel::Fd held_input_state_file;
  // `name` in the held `folder` as the archiver reaches it, or `spelled`
  // when nothing is held there.
  static std::string reach_or(const quarvel::HeldFolder& folder,
                              const std::string& name,
                              const std::string& spelled);
  // A path in D (or D itself) as a program this run starts reaches it
  // through the held D, whatever is put at D's path meanwhile; `spelled`
  // as it is when D is not held or the path does not lie in D.
  std::string in_operation_directory(const std::string& spelled) const;
  // The client's state file (-s, -M) that the run replaces: kept until the
  // run has succeeded, then deleted by remove_obsolete_state_file (an
  // Error record when it can't be).  Empty in autonomous mode.  Only the
  // file the run read goes (its device and inode as it was opened): a path
  // that leads to another file by then keeps it.
  // Why the last packing of the state file failed, in words (for the
  // completion's own Error).
  mutable std::string pack_failure;
  std::string obsolete_state_file;
  dev_t obsolete_state_file_dev = 0;
  ino_t obsolete_state_file_ino = 0;
  void remove_obsolete_state_file();
  // Takes obsolete_state_file for its deletion (Info "Removing obsolete
  // snapshot file: " + its path); empty when there is none.
  quarvel::module::ConsumedStateFile consume_state_file();
  // Set by a road that succeeded: obsolete_state_file is deleted as the
  // run's very last act (see run_to_last_act), so a run ended at any earlier
  // moment has failed for the client and still finds its state file.
  bool remove_state_file_at_end = false;
  // Cleared by a module whose work directory must outlive the run.
  bool remove_tmp_directory_on_close = true;

  // ==== completion of a backup (qv_module_backup_close.cpp) =================
  bool close_backup(const bool& replica);

  // ==== restore and replica application (qv_module_restore.cpp) =============
  bool make_restore(const bool& replica);
  int check_file_to_restore_for_sparse(const std::string& file) const;
  // Set by define_restore_directory when it created the restore's
  // destination itself (so a termination may remove it again).
  bool restore_directory_created = false;
  // The names of the entries the restore brings back as DEST/<name>, read
  // from the unpacked state ("*.qv-names"); unknown for a state file made
  // without them (then every entry directly in DEST counts).
  std::set<std::string> restored_entry_names;
  bool restored_entry_names_known = false;
  // Reads the names of the state unpacked into the held reference
  // directory, if it holds them.
  void read_restored_entry_names();
  // The archiver rebuilds each DEST/<name> exactly as it was at the backup
  // and removes what the backup does not hold there: it must stay below the
  // destination the run holds.  False, after an Error naming it and what to
  // do, when such an entry is a symbolic link or a mount point; a Warning
  // names each existing one that holds entries.
  bool restored_entries_stay_in_destination(const std::string& prefix);

 protected:
  // ==== restore and storage roads (qv_module_restore_road.cpp) ==============
  // The restore and replica-application roads (11, 13).
  unsigned int run_restore_road();
  // Deletion from (19) and verification in (20) a client-defined storage.
  unsigned int run_delete_from_cds_road();
  unsigned int run_verify_in_cds_road();

 public:
  // ==== signature verification (qv_module_esign.cpp) ========================
  // Writes the bytes of a text of hexadecimal pairs to `file`.
  bool write_esign(const std::string& hex, const std::string& file);
  // True when the checking command (openssl, or else the archiving tool)
  // exits with 0; a command that fails to run or dies by a signal is false.
  bool check_filename_by_esing(const std::string& public_key,
                               const std::string& hash,
                               const std::string& signature_file,
                               const std::string& file, bool use_openssl);
  // The same, with the key, the file and the signature file reached by the
  // checking command as `key_reach`, `file_reach` and `signature_reach`
  // (the descriptors the run checked or made), each when not empty; the
  // records name them as spelled.
  bool check_filename_by_esing(const std::string& public_key,
                               const std::string& hash,
                               const std::string& signature_file,
                               const std::string& file, bool use_openssl,
                               const std::string& key_reach,
                               const std::string& file_reach,
                               const std::string& signature_reach = "");

  // ==== client-defined storages (qv_module_cds.cpp) =========================
  bool client_defined_storage_prepare();
  bool parse_json_of_client_defined_storage(
      const std::string& json,
      std::vector<std::pair<int, std::string>>& locations);
  static bool split_client_defined_archive_name(const std::string& name,
                                                ClientDefinedArchiveInfo& info);
  static bool split_client_defined_storage_record(
      const std::string& record, ClientDefinedStorageInfo& info);
  bool load_client_defined_storages();
  std::vector<ClientDefinedStorageInfo> client_defined_storages;
  // The storage chosen for this run.
  int cds_type = 0;
  int cds_id = 0;

  // ==== remote backup (qv_module_remote_backup.cpp) =========================
  // The backup step of the backup road: on options_.remote_backup_host when
  // one is named, else make_backup_locally().
  bool make_backup();
  // Runs the tool on options_.remote_backup_host through ssh: copies the
  // task secret, the list file and the restriction list there, runs the
  // backup command, copies the meta file back and cleans the host up.
  // Refuses (false) before anything is copied: a host that is this one, a
  // host that shares one of the run's folders with this one (a file made on
  // one side shows on the other), and a host that already has a file at one
  // of the paths the run would write there.  What an interrupted run of the
  // task left there, as this host recorded it (module_remote_run.h), is
  // taken back first: its tool ended, its copies removed while their content
  // is still what it copied.  The reference of an incremental or
  // differential run is copied to its own path there.  True only when the
  // meta file is back here.
  bool make_backup_remotely();
  // Removes what make_backup_remotely copied to the host and the folders it
  // made there; `ssh_prefix` is its ssh command prefix.  Once the copies are
  // gone, this host's record of them goes too.  False when a removal failed.
  bool cleanup_remote_host(const std::string& ssh_prefix);
  // Ends the remote tool of the run (qvfd_remote_pid, checked to still be
  // this run's tool) and every process of its process group there: SIGTERM,
  // then SIGKILL for what is left two seconds later.  False when the command
  // could not run or found no such process.
  bool end_remote_tool(const std::string& ssh_prefix);
  // Adds the remote tool's process id (qvfd_remote_pid) to this host's
  // record of the run, so that a later run can end that very process; a
  // Warning when it can't.
  void record_remote_tool();
  // A stop of the remote tool that the module did not make: its process id
  // there and the signal (0 when the host did not show it).
  struct RemoteToolStop {
    int pid = 0;
    int signal = 0;
  };
  // Looks at the remote tool (qvfd_remote_pid, checked to still be this
  // run's tool) through one bounded ssh step: pid 0 when it is not stopped,
  // when the module paused it, when a pause or resume arrived between the
  // look's start and its answer, or when it can't be seen.
  RemoteToolStop unasked_remote_tool_stop();
  // The Error for the remote run `cmd` ended because its tool stopped.
  void report_remote_tool_stop(const std::string& cmd,
                               const RemoteToolStop& stop) const;
  // Passes a pause (SIGTSTP: the remote tool's process group is stopped) or
  // a resume (SIGCONT) on to the remote tool.  False when the remote run
  // could not be reached (a Warning says the remote run can't be paused):
  // the caller then acts on the local ssh child.
  bool signal_remote_tool(int sig);
  // After a termination: ends the remote tool and removes what the run
  // copied to the host; nothing when no remote run had begun copying.
  void end_interrupted_remote_run();
  // Set while the tool runs on another host: its "QVFD PID: " is not a local
  // process, so qvfd_pid holds the local ssh child instead.
  bool qvfd_on_remote_host = false;
  // The tool's process id on the remote host, from its "QVFD PID: " line; 0
  // while unknown.
  int qvfd_remote_pid = 0;
  // The ssh prefix of the remote run from its first copy to its clean-up
  // (the host may hold the run's files); empty otherwise.
  std::string remote_run_ssh;
  // False when the state directory was on the remote host before the run:
  // the clean-up then leaves it.
  bool remote_state_directory_made = true;
  // Set while the remote tool is stopped by a pause.
  bool remote_tool_paused = false;
  // The reference meta file of an incremental or differential run, copied
  // to the same path there; empty when the run has none.
  std::string remote_reference_meta;
  // Folders other than the state directory that the run made there (the
  // work directory, the reference's folder): the clean-up removes them when
  // they are empty again.
  std::vector<std::string> remote_directories_made;
  // This host's record of the run's copies there; removed once the clean-up
  // removed them, kept for the next run of the task otherwise.
  std::string remote_run_record;

  // ==== block devices and OS snapshots ======================================
  // (qv_module_block_device.cpp: run_script, get_mountpoint,
  // get_block_device, get_block_device_info, calculate_OS_snapshot_size;
  // qv_module_os_snapshot.cpp: the rest)
  // Services for modules that back up from a point-in-time snapshot of the
  // block device under their resource.  Every failure is logged (Error) and
  // answered with false or an empty text; nothing here throws.  A mount
  // directory is refused when the temporary directory or the task id is
  // missing, or when it resolves to "/".  An unmount takes away only a mount
  // this object made, while the mount table still shows it with the
  // snapshot's device and nothing mounted over or inside it, and then only
  // the directories made for it (rmdir, each while empty).
  //
  // Runs a script of "/opt/quarvel/scripts" (another directory is replaced
  // by it, with a Warning) with one argument; true when it exits with 0.
  bool run_script(const std::string& script, const std::string& argument);
  // The mount point of the file system that holds `path` (stat); empty on
  // failure.
  std::string get_mountpoint(const std::string& path) const;
  // The device of the visible (last) mount at `mountpoint` in /proc/mounts,
  // with symbolic links resolved when `resolve` is true; empty on failure.
  std::string get_block_device(const std::string& mountpoint,
                               bool resolve) const;
  // Fills `info` from "lsblk -bJ" and "lsblk -bfJ"; false on a failed
  // command or output of the wrong shape.
  bool get_block_device_info(const std::string& device,
                             block_device_info& info) const;
  // Takes the single snapshot into os_snapshot.  `device` and `mountpoint`
  // name the device and its mount point, or `device` is empty and both are
  // worked out from options_.resource.  On success `device` is the
  // snapshot's device, `mount_dir` where it was mounted (when `mount`), and
  // `mountpoint` the resource's mount point.  A failure after the snapshot
  // was made keeps it in os_snapshot for remove_OS_snapshot().  Refused
  // (Error) while os_snapshot still holds a snapshot, and for a file system
  // mounted from one of its folders.  Every failure leaves `defect` set.
  bool create_OS_snapshot(std::string& device, bool mount,
                          std::string& mount_dir, std::string& mountpoint);
  // Mounts the block device `device` with `options` on the default mount
  // directory (tmp_operation_directory + "/" + task_id, made when missing),
  // which `mount_dir` receives.
  bool mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                         const std::string& options) const;
  // Unmounts what mount_OS_snapshot() of this object mounted on the default
  // mount directory; true when it mounted nothing there (whatever else is
  // mounted there stays).
  bool umount_OS_snapshot() const;
  // Unmounts and removes the single snapshot; false when either fails (a
  // snapshot that stays mounted is not removed).
  bool remove_OS_snapshot();
  // As create_OS_snapshot, for `resource`; the snapshot is appended to
  // os_snapshots, also when a step after its creation fails, so
  // remove_all_OS_snapshots() finds it.
  bool create_OS_snapshot_multiple(const std::string& resource,
                                   std::string& device, bool mount,
                                   std::string& mount_dir,
                                   std::string& mountpoint);
  // Mounts the block device `device` on `mount_dir` (the default mount
  // directory when empty), which must not exist yet; its missing parents are
  // made too, and all that was made is taken away again when the mount fails.
  // On success `mount_dir` is the directory as an absolute path.
  bool mount_OS_snapshot_multiple(const std::string& device,
                                  std::string& mount_dir,
                                  const std::string& options) const;
  // As umount_OS_snapshot, for what mount_OS_snapshot_multiple() mounted
  // on `mount_dir`.
  bool umount_OS_snapshot_multiple(const std::string& mount_dir) const;
  // Removes the single snapshot and every entry of os_snapshots (the
  // entries stay); false when any of them failed.
  bool remove_all_OS_snapshots();
  // os_snapshot_size percent of `device_size`, in whole 512-byte sectors;
  // 0 after an Error when that can't be held in 64 bits.
  std::uint64_t calculate_OS_snapshot_size(std::uint64_t device_size) const;
  const std::string& get_OS_snapshot_type() const { return os_snapshot_type; }
  bool is_OS_snapshot_using() const { return use_os_snapshot; }
  const std::string& script_before_snapshot() const {
    return script_before_snapshot_;
  }
  const std::string& script_after_snapshot() const {
    return script_after_snapshot_;
  }
  const std::string& script_error_snapshot() const {
    return script_error_snapshot_;
  }
  std::unique_ptr<quarvel::module::Snapshot> os_snapshot;
  // The device the single snapshot was taken of.
  std::string os_snapshot_device;
  std::vector<quarvel::module::OsSnapshot> os_snapshots;
  // Read from the -e string (qv_module_params.cpp).
  bool use_os_snapshot = false;
  std::string os_snapshot_type;
  int os_snapshot_size = 10;
  std::string script_before_snapshot_;
  std::string script_after_snapshot_;
  std::string script_error_snapshot_;

 protected:
  // The steps both snapshot forms share.  `provider` receives the provider
  // once the check passed; it is emptied again when nothing of the snapshot
  // is on the host.  `origin` receives the device the snapshot is of.
  bool take_OS_snapshot(const char* signature, const std::string& resource,
                        std::string& device, bool mount, bool multiple,
                        std::string& mount_dir, std::string& mountpoint,
                        std::unique_ptr<quarvel::module::Snapshot>& provider,
                        std::string& origin);
  // False (after an Error) when the file system at `mountpoint` is mounted
  // from one of its folders (a bind of a folder, a subvolume), so that a
  // snapshot of `device` would not show the resource at its path.
  bool mounted_from_top(const char* signature, const std::string& mountpoint,
                        const std::string& device) const;
  // The mount both forms share: makes `dir` (with its parents when
  // `several`), mounts the block device `device` there and records the
  // mount; `mounted_at` receives the directory as an absolute path.
  bool mount_snapshot(const char* signature, bool several,
                      const std::string& device, const std::string& dir,
                      const std::string& options,
                      std::string& mounted_at) const;
  // The unmount both forms share, for the mounts of their own form.
  bool umount_snapshot_directory(const char* signature, bool several,
                                 const std::string& dir) const;
  // The mounts this object made and not yet took away.
  mutable std::vector<quarvel::module::SnapshotMount> snapshot_mounts_;

 public:
  // ==== signals, termination and pause (qv_module_shutdown.cpp) =============
  void send_signal_to_qvfd(int sig);
  void set_to_pause();
  bool is_paused();
  void continue_working();
  volatile std::sig_atomic_t paused = false;
  bool shutdown_requested = false;
  // Installed by init() (qv_module_universal.cpp).
  std::unique_ptr<QvModuleSignalHandler> signal_handler;

 protected:
  // ==== dispatch (qv_module_universal.cpp) ==================================
  // The dispatch behind run(): performs the operation, returns its code.
  unsigned int run_operation();
  // Loads the module's configuration (load_module_config); false after the
  // one Error record that says it could not be loaded.
  bool module_config_loaded();
};
