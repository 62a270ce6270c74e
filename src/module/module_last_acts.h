// The run's very last acts: the client's state file that a successful run
// consumed is deleted after everything else the run does, and only the
// process's exit follows the deletion.
//
// The client learns of the success only from the exit code.  A run ended at
// any moment before the exit must therefore still leave the state file for
// the rerun, and a run that deleted it must not be ended by anything but
// its own exit: every line is written, every log record flushed, every lock
// file gone, every folder of the run closed and every signal held before the
// deletion.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/qv_fd.h"

namespace quarvel::module {

// The client's state file a run consumed: the folder that holds it (open),
// its name there, and the device and inode of the file the run read.  Only
// that file is deleted: a name that leads to another file by then keeps it.
class ConsumedStateFile {
 public:
  ConsumedStateFile() = default;
  // Opens the folder of `path` (links followed, as the client named it).
  // A folder that can't be opened is remembered with its error.
  ConsumedStateFile(const std::string& path, dev_t device, ino_t inode);

  bool empty() const { return path_.empty(); }
  const std::string& path() const { return path_; }
  // The open folder's descriptor, -1 when it could not be opened.
  int folder_descriptor() const { return folder_.get(); }

  // Deletes the file when its name still leads to the file the run read; a
  // file already gone is no failure.  False after an Error record when it
  // is another file by then or can't be deleted.  Tried once: afterwards
  // the object is empty (its folder stays open until it goes).
  bool remove();

 private:
  std::string path_;
  std::string name_;
  quarvel::Fd folder_;
  int open_error_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Ends the process with `code` after the run's object is gone: standard
// output and error flushed, every signal held, every descriptor above the
// three standard ones closed (but the consumed file's folder), then the
// consumed state file deleted (when there is one) and nothing else but the
// exit (_exit: no destructor, handler or buffered write runs after the
// deletion).
[[noreturn]] void end_process(int code, ConsumedStateFile& consumed);

}  // namespace quarvel::module
