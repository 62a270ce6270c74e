// The lock that serialises this program's own readers and writers of a file
// it saves, and the copy an in-place save keeps of the file's former content
// until the save is done.  Both live in a folder only root can open, so no
// other user can hold the lock or plant a copy.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/qv_fd.h"

namespace quarvel {

// How long a reader or a writer waits for another one's lock on a file
// before it gives up ("Can't lock ...").  Writers hold it for one save, a
// few milliseconds.
constexpr int kFileLockWaitSeconds = 20;

// The wait in force, kFileLockWaitSeconds unless a test that must not judge
// by the machine's pace set a longer one before anything is locked.
int& file_lock_wait_seconds();

// The folder of the file locks and of the copies of saves under way
// (QV_INSTALL_ROOT "/var/quarvel-file-locks", made 0700 and narrowed to it
// when found looser).  Unit tests, which run on the host as it is, point it
// at a folder of their own before anything is locked.
std::string& file_locks_folder();

enum class FileLockMode { shared, exclusive };

// One lock on one file, released when the object goes.  Run as root, it is
// a byte-range lock (open file description lock) in the root-only lock file
// at an offset taken from the file's device and inode, so every name of the
// file shares it and no other user can take it; a second byte in front of
// it is a turnstile a writer holds while it waits, and a third byte far
// above both (the waiting writers' byte) every waiting writer holds shared
// from the moment it starts waiting until it has the lock.  A reader passes
// the turnstile only while no writer waits, so once a writer waits no reader
// is admitted but the one already in the turnstile: a stream of readers
// can't keep an editor out.  What another user left at the lock file's name
// while the folder was open to others, and a lock file open to others (whose
// bytes another user's process may hold), are removed and the lock file is
// made anew, with a Warning naming what stood there and its owner.  Run as
// another user, who can't open that file, it is a flock on the file itself;
// an editor waiting for it holds a byte far past the file's end (an open
// file description lock), and a reader tries for its flock only while no
// editor holds that byte.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

  bool ok() const { return fd_.ok(); }
  bool exclusive() const { return ok() && exclusive_; }
  void reset() { fd_.reset(); }

 private:
  friend bool lock_file(int, FileLockMode,
                        std::chrono::steady_clock::time_point,
                        const std::string&, FileLock&, std::string&);
  Fd fd_;
  bool exclusive_ = false;
};

// The points of the lock's order a test of its fairness judges by, called in
// the locking process: `writer_waiting` once a writer has started waiting
// (readers that come later wait behind it), `taken` once a lock is held;
// both with the file's device and inode.  Empty in the program.
struct FileLockOrder {
  std::function<void(dev_t, ino_t)> writer_waiting;
  std::function<void(FileLockMode, dev_t, ino_t)> taken;
};
FileLockOrder& file_lock_order();

// Takes the lock `mode` on the open regular file `file`, waiting until
// `deadline` at most.  False with `error` set ("Can't lock '<shown>': ...")
// when it can't.
bool lock_file(int file, FileLockMode mode,
               std::chrono::steady_clock::time_point deadline,
               const std::string& shown, FileLock& held, std::string& error);

// The copy of an in-place save under way: the file's identity (device,
// inode, birth time and generation where the file system keeps them), the
// file's former content and the content the save writes, synced, kept until
// the new content is written and synced.  Run as root it is kept in the lock
// folder under a name made of the file's identity; otherwise (or when that
// folder can't be used) beside the file, under a name of its own that no
// save takes for a temporary file (copy_beside_name).  A save killed
// meanwhile leaves it behind, and the next reader or editor of the file
// (holding its exclusive lock) settles it (settle_interrupted_save).
class SaveCopy {
 public:
  SaveCopy() = default;
  SaveCopy(SaveCopy&&) noexcept = default;
  SaveCopy& operator=(SaveCopy&&) noexcept = default;
  SaveCopy(const SaveCopy&) = delete;
  SaveCopy& operator=(const SaveCopy&) = delete;
  ~SaveCopy() = default;

  // Writes the copy of `old` (the content of the open file `file`, named
  // `name` in the folder `folder`, whose new content will be `next`) and
  // syncs it.  False (errno set) when it can be made neither in the lock
  // folder nor beside the file.
  bool make(int file, int folder, const std::string& name,
            const std::string& old, const std::string& next);
  // The save is done (or the old content is back): the copy goes.
  void drop();
  // Where the copy is, for an Error that must name it.
  std::string path() const;

 private:
  Fd folder_;
  std::string name_;
  std::string shown_;
};

// The name of the copy an in-place save of the file `name` (`info` of it)
// keeps beside it: hidden, after the file and its identity.
std::string copy_beside_name(const std::string& name, const struct stat& info);

// Called with the exclusive lock on the open file `file` (named `name` in
// the folder `folder`) held: settles the copy a save of it killed in place
// left, in the lock folder or beside the file.  A copy of another file (one
// that had the same inode before: a birth time or a generation that both
// the copy and the file system give differs) goes and the file stays as it
// is.  When the file holds the whole old or the whole new content, the copy
// goes.  When it holds exactly what that save could have left (the first
// bytes of the new content, padded with line ends to the old length when
// shorter, then the rest of the old), the former content is put back: the
// copy is first rewritten whole to record the putting-back and what the
// file held, so that a putting-back cut anywhere is recognised by the next
// reader (the file then holds the torn write, the former content, or the
// head of the one over the other) and finished; the copy goes only once the
// file is whole.  Anything else, a file that can't be told from a later one
// given the same inode (no birth time, no generation), or a copy of an
// earlier version's form that keeps too little of what its save wrote to
// tell its torn write, is left as it is: false with `error` set ("Can't
// read '<shown>': ...", naming the copy and which of its bytes hold the
// former content), and the copy stays.
bool settle_interrupted_save(int file, int folder, const std::string& name,
                             const std::string& shown, std::string& error);

// Whether a save of the file (`info` of it, named `name` in `folder`) was
// killed in place and left its copy, so that a reader must take the
// exclusive lock to settle it.
bool has_interrupted_save(const struct stat& info, int folder,
                          const std::string& name);

// Whether `now` is what an in-place save of `next` over `old` can leave when
// it is killed before its end: the first bytes of `next` (padded with line
// ends to the length of `old` when shorter), then the rest of `old`.  The
// whole of `old` or of `next` is no torn write.
bool torn_write_of(const std::string& now, const std::string& old,
                   const std::string& next);

// Writes all of `data` at `offset`; false (errno set) when a write fails.
bool write_all_at(int fd, const std::string& data, off_t offset);

// Reads everything from `fd` (from its start); false (errno set) on failure
// and (EFBIG) when there is more than `limit` bytes.  std::string throws
// std::bad_alloc rather than keeping a shortened text.
bool read_all(int fd, std::string& out, std::size_t limit = SIZE_MAX);

// Makes `data` the whole content of the open file `fd` (whose content was
// `old_size` bytes long), synced: a shorter `data` is written padded with
// line ends to the old length and synced before the file is cut, so a kill
// between the two leaves the document followed by blank lines only, which
// XML and the configuration files read as the document.  False (errno set)
// on failure.
bool overwrite(int fd, const std::string& data, std::size_t old_size);

}  // namespace quarvel
