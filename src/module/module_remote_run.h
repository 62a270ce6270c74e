// What a backup run on another host leaves there, known again by a later
// run: the probe files of the shared-folder check, named by the run that
// made them, and the record this host keeps of the files a run copies to
// the remote host, so that the left-overs of an interrupted run of the task
// are removed as the module's own instead of locking the task out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/qv_remote_shell.h"

namespace quarvel::module::remote_run {

// A process of this host, told apart from a later one given the same id by
// its start time (clock ticks after boot, from /proc/<pid>/stat).
struct ProcessIdentity {
  long pid = 0;
  unsigned long long start = 0;
};
ProcessIdentity this_process();
// True while that very process runs (a zombie has ended).
bool is_running(const ProcessIdentity& process);

// ---- probe files ------------------------------------------------------------
// ".qv-remote-probe-" + this host's tag + "-" + pid + "-" + start time + "-"
// + random hex: the name of a probe's files without ".here" / ".there".
std::string probe_token();
// True for a name the probe files take (".qv-remote-probe-" ... ".here" or
// ".there"), whichever run made them.
bool is_probe_mark(const std::string& name);
// True for the name of a probe file of a run of this host that no longer
// runs (killed before it could remove it): this host's tag and the process
// id and start time of a process that no longer runs.  False for those of
// runs still going and of other hosts, and for any other name.  Only a
// remote run makes probe files, so only a remote run takes one for its
// own.
bool is_stale_probe_mark(const std::string& name);
// Removes, at the top of `folder`, the regular files that are probe files
// of a run of this host that no longer runs (killed before it could remove
// them).  Those of runs still going and of other hosts stay.
void remove_stale_probe_marks(const std::string& folder);
// The same at the top of `folder` and of each folder directly in it that
// is of the same file system and belongs to this process's user (a killed
// run's D/N and D/N.snap_dir, whatever the archive name of the run that
// follows).  Each folder below is opened through the descriptor of
// `folder`, a link never followed.
void remove_stale_probe_marks_below(const std::string& folder);

// ---- the record of a run's remote copies -----------------------------------
struct Record {
  // The run that wrote the record.
  ProcessIdentity owner;
  // Hex text hashed in front of each copy's content, so the record holds no
  // plain hash of a task secret.
  std::string salt;
  // Each copy made there: its path and salted_hash(salt, content).
  std::vector<std::pair<std::string, std::string>> copies;
  // The tool's meta file there, once the tool was started; empty before.
  std::string meta;
  // The tool's process id there, from its first line; 0 before.
  long tool_pid = 0;
  // Folders the run made there (absent before it).
  std::vector<std::string> directories;
  // The task, the remote host as given for the run and the identity it
  // answered with: a later run reaching that name under another identity
  // finds the record by them (record_path names it by the identity).
  // Empty in a record written before they were kept.
  std::string task;
  std::string host;
  quarvel::remote::HostIdentity identity;
};

std::string new_salt();
// Lower-case hex SHA-256 of salt + content: what "sha256sum" prints for
// the same bytes on the remote host.
std::string salted_hash(const std::string& salt, const std::string& content);

// Where this host keeps the record of task `task_id`'s runs on the host
// `host` (one per task and host identity).
std::string record_path(const std::string& task_id,
                        const quarvel::remote::HostIdentity& host);
// Writes the record whole (its folder made private when missing), while no
// other run of this host writes or reads a record.  False with `error` on
// failure.
bool save(const std::string& path, const Record& record, std::string& error);
// 1: read into `record`; 0: there is none; -1: unreadable, or not a regular
// file at the path itself (a link is not followed); `error` says why.
// Takes away first what a save cut short by a kill left in the records'
// folder (its temporary file), as no save is under way meanwhile.
int load(const std::string& path, Record& record, std::string& error);
// The records of task `task_id` made for the host given as `host` under
// an identity other than `identity`: their paths.  A record that can't be
// read, or that does not say its task and host, is not among them.
std::vector<std::string> records_of_other_identities(
    const std::string& task_id, const std::string& host,
    const quarvel::remote::HostIdentity& identity);
// Removes the record; nothing when there is none.
void forget(const std::string& path);

}  // namespace quarvel::module::remote_run
