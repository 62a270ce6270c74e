// The saved XML files against hostile layouts and values: every save keeps
// the file's owner, group, mode and hard links, never writes through a link
// planted at a new file's place, never overwrites a file another writer
// replaced after the read; values XML can't carry are refused; documents with
// a document type declaration are refused by every reader, also under a
// memory limit.
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "opennebula/qv_opennebula_common.h"
#include "support/forked_child.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"

namespace one = qv_opennebula_common;

namespace {

using qv_test::contains;
using qv_test::read_file;
using qv_test::write_file;

const char kSavedVm[] =
    "<?xml version=\"1.0\"?>\n"
    "<TEMPLATE>\n"
    "  <DISK><IMAGE>debian-12</IMAGE><IMAGE_ID>5</IMAGE_ID>"
    "<TYPE>FILE</TYPE></DISK>\n"
    "  <DISK><IMAGE>iso</IMAGE><IMAGE_ID>6</IMAGE_ID><TYPE>CDROM</TYPE>"
    "</DISK>\n"
    "  <NAME>db</NAME>\n"
    "</TEMPLATE>\n";

const char kSavedImage[] =
    "<?xml version=\"1.0\"?>\n"
    "<IMAGE>\n  <ID>5</ID>\n  <NAME>debian-12</NAME>\n"
    "  <VMS><ID>70</ID></VMS>\n</IMAGE>\n";

// A short image document of image `id`, named `name`.
std::string image_named(const std::string& id, const std::string& name) {
  return "<IMAGE>\n  <ID>" + id + "</ID>\n  <NAME>" + name +
         "</NAME>\n  <UNAME>alice</UNAME>\n</IMAGE>\n";
}

// One save of the library: what it is given and the file it starts from.
struct Saver {
  const char* name;
  const char* saved;  // the file's text before the call
  std::function<int(const std::string& file, const std::string& value)> call;
};

// The answers the creators' tools give.
void answer_creators(qv_test::Tools& tools) {
  tools.answer("onevm.show.x", qv_test::fixture("vm_12_running.xml"));
  tools.answer("onetemplate.show.x", qv_test::fixture("template_3.xml"));
  tools.answer("oneimage.show.5.x", image_named("5", "web disk"));
}

oneimage renamed(const std::string& from, const std::string& to) {
  oneimage image;
  image.name = from;
  image.new_name = to;
  return image;
}

// Every save, each given `value` where it takes a name.
const std::vector<Saver>& savers() {
  static const std::vector<Saver> kSavers = {
      {"create_vm_xml", kSavedVm,
       [](const std::string& f, const std::string& v) {
         return one::create_vm_xml("12", f, v);
       }},
      {"create_template_xml", kSavedVm,
       [](const std::string& f, const std::string& v) {
         return one::create_template_xml("3", f, v);
       }},
      {"change_name_in_VM_xml", kSavedVm,
       [](const std::string& f, const std::string& v) {
         return one::change_name_in_VM_xml(f, v);
       }},
      {"change_image_in_VM_xml, image", kSavedVm,
       [](const std::string& f, const std::string& v) {
         return one::change_image_in_VM_xml(f, "debian-12", v, "5", "50");
       }},
      {"change_image_in_VM_xml, image ID", kSavedVm,
       [](const std::string& f, const std::string& v) {
         return one::change_image_in_VM_xml(f, "debian-12", "d", "5", v);
       }},
      {"change_name_in_template_xml", kSavedVm,
       [](const std::string& f, const std::string& v) {
         return one::change_name_in_template_xml(f, v);
       }},
      {"change_image_name_in_template_xml", kSavedVm,
       [](const std::string& f, const std::string& v) {
         return one::change_image_name_in_template_xml(
             f, {renamed("debian-12", v), renamed("iso", "iso-2")});
       }},
      {"remove_cdrom_from_VM_xml", kSavedVm,
       [](const std::string& f, const std::string&) {
         return one::remove_cdrom_from_VM_xml(f);
       }},
      {"convert_image_xml", kSavedImage,
       [](const std::string& f, const std::string&) {
         return one::convert_image_xml(f);
       }},
  };
  return kSavers;
}

struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
  return info;
}

// Saves used to make the file root's and leave a second link with the old
// text.
TEST(OpenNebulaXmlFileSafety, SavesKeepOwnerModeAndHardLinks) {
  for (const Saver& saver : savers()) {
    SCOPED_TRACE(saver.name);
    qv_test::Tools tools;
    answer_creators(tools);
    const std::string file = tools.dir() + "/saved.xml";
    const std::string other = tools.dir() + "/second-link.xml";
    write_file(file, saver.saved);
    ASSERT_EQ(0, ::chown(file.c_str(), 1234, 2345));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0640));
    ASSERT_EQ(0, ::link(file.c_str(), other.c_str()));
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = saver.call(file, "renamed"); });
    EXPECT_EQ(0, rc) << log;
    const struct stat info = stat_of(file);
    EXPECT_EQ(1234u, info.st_uid);
    EXPECT_EQ(2345u, info.st_gid);
    EXPECT_EQ(0640u, info.st_mode & 07777);
    EXPECT_EQ(2u, info.st_nlink);
    EXPECT_NE(saver.saved, read_file(file));
    EXPECT_EQ(read_file(file), read_file(other));
  }
}

// The creators used to write through a link at the destination into the
// file it named elsewhere.
TEST(OpenNebulaXmlFileSafety, CreatorsNeverWriteThroughALink) {
  for (const Saver& saver : savers()) {
    const std::string name = saver.name;
    if (name.rfind("create_", 0) != 0) continue;
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(name + (dangling ? ", link to nothing" : ", link to file"));
      qv_test::Tools tools;
      answer_creators(tools);
      const std::string elsewhere = tools.dir() + "/elsewhere";
      ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
      const std::string target = elsewhere + "/passwd";
      if (!dangling) write_file(target, "root:x:0:0\n");
      const std::string file = tools.dir() + "/new.xml";
      ASSERT_EQ(0, ::symlink(target.c_str(), file.c_str()));
      int rc = -2;
      const std::string log =
          qv_test::logged([&] { rc = saver.call(file, "restored"); });
      EXPECT_EQ(1, rc) << log;
      EXPECT_TRUE(contains(log, ": can't save: " + file)) << log;
      if (dangling) {
        EXPECT_FALSE(qv_test::exists(target));
      } else {
        EXPECT_EQ("root:x:0:0\n", read_file(target));
      }
      EXPECT_TRUE(S_ISLNK(stat_of(file).st_mode));
    }
  }
}

// Puts `replacement` in the place of `path` (a rename, as another writer's
// save does) while the `nth` open of the file at `path` waits, so that open
// takes the old file and every later look at the path sees the new one.
class SwapAtOpen {
 public:
  SwapAtOpen(const std::string& path, const std::string& replacement, int nth)
      : path_(path), replacement_(replacement), nth_(nth) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                                    path.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) watcher_ = std::thread([this] { watch(); });
  }
  ~SwapAtOpen() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SwapAtOpen(const SwapAtOpen&) = delete;
  SwapAtOpen& operator=(const SwapAtOpen&) = delete;

  bool armed() const { return fd_ >= 0; }
  bool swapped() const { return swapped_; }

 private:
  void watch() {
    while (!stop_) {
      pollfd entry = {fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      ssize_t left = got;
      while (FAN_EVENT_OK(event, left)) {
        if (!swapped_ && ++opens_ == nth_) {
          swapped_ = std::rename(replacement_.c_str(), path_.c_str()) == 0;
        }
        fanotify_response answer = {event->fd, FAN_ALLOW};
        if (::write(fd_, &answer, sizeof answer) < 0) stop_ = true;
        if (event->fd >= 0) ::close(event->fd);
        event = FAN_EVENT_NEXT(event, left);
      }
    }
  }

  std::string path_;
  std::string replacement_;
  int nth_;
  int opens_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread watcher_;
};

// A file another writer replaced between the read and the write used to be
// overwritten with success.  One replaced while the editor waits for its
// lock is the one it edits.
TEST(OpenNebulaXmlFileSafety, FileReplacedAfterTheReadIsNotOverwritten) {
  for (const int swap_at : {1, 2}) {
    for (const Saver& saver : savers()) {
      const std::string name = saver.name;
      if (name.rfind("create_", 0) == 0) continue;  // they read no file
      SCOPED_TRACE(name + (swap_at == 1 ? ", at the read" : ", at the save"));
      qv_test::Tools tools;
      const std::string file = tools.dir() + "/saved.xml";
      const std::string theirs = tools.dir() + "/theirs.xml";
      const std::string their_text =
          std::string(saver.saved) + "<!-- saved by another writer -->\n";
      write_file(file, saver.saved);
      write_file(theirs, their_text);
      int rc = -2;
      std::string log;
      {
        SwapAtOpen swap(file, theirs, swap_at);
        ASSERT_TRUE(swap.armed()) << "fanotify is not available";
        log = qv_test::logged([&] { rc = saver.call(file, "renamed"); });
        EXPECT_TRUE(swap.swapped());
      }
      if (swap_at == 1) {
        EXPECT_EQ(0, rc) << log;
        EXPECT_TRUE(contains(read_file(file), "saved by another writer"));
        EXPECT_NE(saver.saved, read_file(file));
        continue;
      }
      EXPECT_EQ(1, rc) << log;
      EXPECT_TRUE(contains(log,
                           "was changed by another writer since it was "
                           "read; not overwritten"))
          << log;
      EXPECT_EQ(their_text, read_file(file));
    }
  }
}

// Names XML can't carry used to be saved as <NAME></NAME> or cut, with 0.
TEST(OpenNebulaXmlFileSafety, ValuesXmlCannotCarryAreRefused) {
  const std::string kBad[] = {
      std::string("a\0b", 3),  // NUL
      "tab\tis fine but \x01 is not",
      "bell\a",
      "escape \x1b[1m",
      "\xe9t\xe9 (Latin-1)",
      "cut \xe2\x82",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "beyond \xf4\x90\x80\x80",
      "U+FFFE \xef\xbf\xbe",
      "U+FFFF \xef\xbf\xbf",
  };
  for (const Saver& saver : savers()) {
    const std::string name = saver.name;
    if (name == "remove_cdrom_from_VM_xml" || name == "convert_image_xml") {
      continue;  // they take no value
    }
    for (const std::string& bad : kBad) {
      SCOPED_TRACE(name + " with " + std::to_string(bad.size()) +
                   " bytes: " + bad.substr(0, bad.find('\0')));
      qv_test::Tools tools;
      answer_creators(tools);
      const std::string file = tools.dir() + "/saved.xml";
      write_file(file, saver.saved);
      int rc = -2;
      const std::string log =
          qv_test::logged([&] { rc = saver.call(file, bad); });
      EXPECT_EQ(1, rc) << log;
      EXPECT_TRUE(contains(log, ": refused a value that XML can't carry ("))
          << log;
      EXPECT_EQ(saver.saved, read_file(file));
    }
  }
  // What XML 1.0 does carry is saved and read back unchanged.
  qv_test::Tools tools;
  const std::string file = tools.dir() + "/saved.xml";
  write_file(file, kSavedVm);
  const std::string good =
      "tab\t, CR\r, \xc3\xa9t\xc3\xa9, \xf0\x9f\x92\xbe, <&>";
  std::string name;
  qv_test::logged([&] {
    EXPECT_EQ(0, one::change_name_in_VM_xml(file, good));
    EXPECT_EQ(0, one::get_VM_name_from_file(file, name));
  });
  EXPECT_EQ(good, name);
}

// 4,000 references to a 250 KB entity: a 1 GB name if it were expanded.
std::string entity_document(const char* root) {
  return std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE ") + root +
         " [\n  <!ENTITY e \"" + std::string(250000, 'x') + "\">\n]>\n<" +
         root + "><NAME>" +
         [] {
           std::string refs;
           for (int i = 0; i < 4000; ++i) refs += "&e;";
           return refs;
         }() +
         "</NAME><ID>1</ID><TYPE>0</TYPE></" + root + ">\n";
}

// The address space of this process now plus `extra` bytes.
rlim_t address_space_plus(rlim_t extra) {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<rlim_t>(pages) *
             static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
         extra;
}

// Entities used to be expanded at every read (a 1 GB name, or under a
// memory limit a name cut short with success).
TEST(OpenNebulaXmlFileSafety, DocumentTypeDeclarationsAreRefused) {
  struct Reader {
    const char* name;
    const char* root;
    std::function<int(const std::string& file)> call;
  };
  const Reader kReaders[] = {
      {"parse_xml_document", "TEMPLATE",
       [](const std::string& file) {
         xmlDoc* doc = nullptr;
         const int rc = one::parse_xml_document(read_file(file), doc);
         if (doc != nullptr) xmlFreeDoc(doc);
         return rc;
       }},
      {"get_VM_name_from_file", "TEMPLATE",
       [](const std::string& file) {
         std::string name;
         return one::get_VM_name_from_file(file, name);
       }},
      {"get_template_name_from_file", "TEMPLATE",
       [](const std::string& file) {
         std::string name;
         return one::get_template_name_from_file(file, name);
       }},
      {"change_name_in_VM_xml", "TEMPLATE",
       [](const std::string& file) {
         return one::change_name_in_VM_xml(file, "new");
       }},
      {"convert_image_xml", "IMAGE",
       [](const std::string& file) { return one::convert_image_xml(file); }},
      {"get_image_name (command output)", "IMAGE",
       [](const std::string&) {
         std::string name;
         return one::get_image_name("5", name);
       }},
      {"get_datastore_type (command output)", "DATASTORE",
       [](const std::string&) {
         int type = -1;
         return one::get_datastore_type("1", type);
       }},
  };
  for (const Reader& reader : kReaders) {
    for (const bool external : {false, true}) {
      SCOPED_TRACE(std::string(reader.name) +
                   (external ? ", external DTD" : ", internal entity"));
      qv_test::Tools tools;
      const std::string file = tools.dir() + "/saved.xml";
      const std::string text =
          external ? std::string("<!DOCTYPE ") + reader.root +
                         " SYSTEM \"/etc/passwd\">\n<" + reader.root +
                         "><NAME>n</NAME><TYPE>0</TYPE></" + reader.root + ">\n"
                   : entity_document(reader.root);
      write_file(file, text);
      tools.answer("oneimage.show.x", text);
      tools.answer("onedatastore.show.x", text);
      const auto started = std::chrono::steady_clock::now();
      qv_test::ForkedChild child([&] {
        const rlimit limit = {address_space_plus(rlim_t{256} << 20),
                              address_space_plus(rlim_t{256} << 20)};
        ::setrlimit(RLIMIT_AS, &limit);
        const int rc = reader.call(file);
        std::printf("\nrc=%d\n", rc);
        std::fflush(stdout);
      });
      const int status = child.wait();
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(WIFEXITED(status)) << child.output();
      EXPECT_TRUE(contains(child.output(), "\nrc=1\n")) << child.output();
      EXPECT_TRUE(contains(child.output(), "document type declaration"))
          << child.output();
      EXPECT_EQ(text, read_file(file));
      // Only a guard against expanding after all: refused at once, the run
      // takes a fraction of this.
      EXPECT_LT(took, std::chrono::seconds(30));
    }
  }
}

}  // namespace
