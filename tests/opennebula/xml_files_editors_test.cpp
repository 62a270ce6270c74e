// The saved XML files under concurrent editors and on real file systems:
// one writer at a time (no update lost), extended attributes and ACLs kept
// on ext4, a file bound over another saved in place, documents in stateful
// encodings that read back after an edit, and readers and editors that
// never wait for a FIFO or crawl through a document of many attributes.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_quoting.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_xml_file.h"
#include "support/forked_child.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"
#include "support/one_xml_files.h"
#include "support/text_encodings.h"

namespace one = qv_opennebula_common;

namespace {

using Clock = std::chrono::steady_clock;
using qv_test::contains;
using qv_test::encoded;
using qv_test::Ext4;
using qv_test::increment_name;
using qv_test::kPretty;
using qv_test::name_in;
using qv_test::read_file;
using qv_test::run_at_once;
using qv_test::vm_file_named;
using qv_test::write_file;

// Editors at once used to lose updates while each reported success (5 to 17
// of 40 on a file with a second hard link, 1 or 2 on a plain file).  Every
// editor waits as long as its turn takes on this machine: the lock's bound
// is no part of the verdict.
TEST(OpenNebulaXmlEditors, ConcurrentEditorsLoseNoUpdate) {
  constexpr int kEditors = 40;
  const qv_test::LongLockWaits long_waits;
  for (const bool second_link : {false, true}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(second_link ? "two links" : "one link") +
                   ", round " + std::to_string(round));
      qv_test::TempDir dir;
      const std::string file = dir / "vm.xml";
      write_file(file, vm_file_named("0"));
      if (second_link) {
        ASSERT_EQ(0, ::link(file.c_str(), (dir / "other.xml").c_str()));
      }
      const int succeeded =
          run_at_once(kEditors, [&](int) { return increment_name(file); });
      EXPECT_EQ(std::to_string(succeeded), name_in(file));
      EXPECT_EQ(kEditors, succeeded);  // none waited for its lock in vain
      if (second_link) {
        EXPECT_EQ(read_file(file), read_file(dir / "other.xml"));
      }
    }
  }
}

// A document in UTF-7, HZ-GB-2312 or ISO-2022-KR read correctly, but an
// edit wrote it back with a leading shift the parser can't detect: the
// editor ended 0 and every reader failed afterwards.
TEST(OpenNebulaXmlEditors, StatefulEncodingsReadBackAfterAnEdit) {
  struct Case {
    const char* encoding;
    const char* word;  // a value only this encoding's shifts can carry
  };
  const Case kCases[] = {
      {"UTF-7", "donn\xC3\xA9\x65s \xEB\x8D\xB0"},
      {"HZ-GB-2312", "\xE6\x95\xB0\xE6\x8D\xAE"},
      {"ISO-2022-KR", "\xEB\x8D\xB0\xEC\x9D\xB4\xED\x84\xB0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.encoding);
    // The declaration as its writers leave it, in ASCII; the rest encoded.
    const std::string declaration =
        std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
        "\"?>\n";
    const std::string body = "<TEMPLATE>\n  <DISK><IMAGE>" +
                             std::string(c.word) +
                             "</IMAGE><IMAGE_ID>5</IMAGE_ID></DISK>\n  <NAME>" +
                             c.word + "</NAME>\n</TEMPLATE>\n";
    std::string bytes;
    if (!encoded(body, c.encoding, bytes)) {
      std::cout << c.encoding << " is not available here; case left out\n";
      continue;
    }
    bytes = declaration + bytes;
    qv_test::TempDir dir;
    const std::string file = dir / "vm.xml";
    write_file(file, bytes);
    ASSERT_EQ(c.word, name_in(file));  // the document is readable before

    const std::string renamed = std::string("new ") + c.word;
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::change_name_in_VM_xml(file, renamed); });
    ASSERT_EQ(0, rc) << log;
    // Written as UTF-8, which says so.
    EXPECT_TRUE(contains(read_file(file), "encoding=\"UTF-8\""));
    EXPECT_EQ(renamed, name_in(file)) << log;
    std::string name;
    EXPECT_EQ(0, one::get_template_name_from_file(file, name));
    EXPECT_EQ(renamed, name);
    std::vector<std::string> ids;
    EXPECT_EQ(0, one::get_VM_image_ID_list_from_xml(file, ids));
    EXPECT_EQ(std::vector<std::string>{"5"}, ids);
    const one::DocumentFile doc = one::open_document_file(file, kPretty);
    ASSERT_TRUE(doc);
    const xmlNode* disk =
        one::xml::first_child(xmlDocGetRootElement(doc.get()), "DISK");
    ASSERT_NE(nullptr, disk);
    EXPECT_EQ(c.word, one::first_text(doc.get(), disk, "IMAGE"));
  }
}

// What a call in a child process gave; a call still running after a minute
// (a hang guard: what it guards against never ends) is ended and reported
// as -1.
struct Bounded {
  int rc = -1;
};

Bounded run_bounded(const std::function<int()>& call) {
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(call());
  Bounded result;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - start > std::chrono::minutes(1)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.rc = WEXITSTATUS(status);
  return result;
}

// An edit writes the document as it read it, in its own encoding, only the
// edited text changed: the bytes of large documents of every common form,
// against the document as written with its declaration and the new name.
// (An edit parsed its output twice, and held two documents at once, to come
// to these bytes.)
TEST(OpenNebulaXmlEditors, EditsWriteLargeDocumentsBackByteForByte) {
  struct Case {
    const char* name;
    const char* encoding;      // nullptr: no declaration, so UTF-8
    const char* word;          // in UTF-8
    const char* word_written;  // in UTF-8, as the edit writes it
  };
  const Case kCases[] = {
      {"no declaration, ASCII", nullptr, "disk", "disk"},
      {"no declaration, beyond ASCII", nullptr, "donn\xC3\xA9\x65s",
       "donn&#xE9;es"},
      {"UTF-8", "UTF-8", "donn\xC3\xA9\x65s \xEB\x8D\xB0",
       "donn\xC3\xA9\x65s \xEB\x8D\xB0"},
      {"ISO-8859-1", "ISO-8859-1", "donn\xC3\xA9\x65s", "donn\xC3\xA9\x65s"},
      {"UTF-16", "UTF-16", "donn\xC3\xA9\x65s \xEB\x8D\xB0",
       "donn\xC3\xA9\x65s \xEB\x8D\xB0"},
  };
  const auto document = [](const char* encoding, const std::string& name,
                           const std::string& word) {
    std::string text = encoding == nullptr
                           ? std::string("<?xml version=\"1.0\"?>\n")
                           : std::string("<?xml version=\"1.0\" encoding=\"") +
                                 encoding + "\"?>\n";
    text += "<TEMPLATE>\n  <NAME>" + name + "</NAME>\n";
    for (int i = 0; i < 30000; ++i) {  // 2 MB
      text += "  <DISK>\n    <IMAGE>" + word + " " + std::to_string(i) +
              "</IMAGE>\n    <IMAGE_ID>" + std::to_string(i) +
              "</IMAGE_ID>\n  </DISK>\n";
    }
    return text + "</TEMPLATE>\n";
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string before;
    std::string after;
    const char* into = c.encoding != nullptr ? c.encoding : "UTF-8";
    ASSERT_TRUE(encoded(document(c.encoding, "one", c.word), into, before));
    ASSERT_TRUE(
        encoded(document(c.encoding, "two", c.word_written), into, after));
    qv_test::TempDir dir;
    const std::string file = dir / "vm.xml";
    write_file(file, before);
    int rc = -2;
    const std::string log =
        qv_test::logged([&] { rc = one::change_name_in_VM_xml(file, "two"); });
    ASSERT_EQ(0, rc) << log;
    const std::string written = read_file(file);
    EXPECT_EQ(after.size(), written.size());
    EXPECT_TRUE(after == written) << written.substr(0, 200);
  }
}

// The most an edit of a large document holds at once, against the parsed
// document itself (a dozen times the file for small elements): one parsed
// document and a few copies of the bytes.  An edit held the edited
// document and the one read back at once, twice the parsed size.
TEST(OpenNebulaXmlEditors, AnEditHoldsOneParsedDocumentAtATime) {
  qv_test::TempDir dir;
  const std::string file = dir / "vm.xml";
  qv_test::ForkedChild child([&] {
    std::string text = "<TEMPLATE>\n  <NAME>one</NAME>\n";
    for (int i = 0; text.size() < (std::size_t{32} << 20); ++i) {
      text += "  <DISK>\n    <IMAGE_ID>" + std::to_string(i) +
              "</IMAGE_ID>\n  </DISK>\n";
    }
    text += "</TEMPLATE>\n";
    write_file(file, text);
    const auto kib = [](const char* field) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(6));
      }
      return -1L;
    };
    const auto peak_of = [&](const std::function<void()>& work) {
      ::malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = kib("VmRSS");
      work();
      return kib("VmHWM") - before;
    };
    const long parsed = peak_of([&] {
      const one::xml::DocPtr doc = one::xml::read_document(text);
      if (!doc) std::cout << "not parsed\n";
    });
    const long edit = peak_of([&] {
      if (one::change_name_in_VM_xml(file, "two") != 0) {
        std::cout << "not edited\n";
      }
    });
    std::cout << "file " << (text.size() >> 10) << " parsed " << parsed
              << " edit " << edit << "\n";
  });
  ASSERT_EQ(0, child.wait()) << child.output();
  long size = 0;
  long parsed = 0;
  long edit = 0;
  ASSERT_EQ(3,
            std::sscanf(child.output().c_str(), "file %ld parsed %ld edit %ld",
                        &size, &parsed, &edit))
      << child.output();
  EXPECT_GT(parsed, 4 * size) << child.output();  // what the bound is made of
  EXPECT_LT(edit, parsed + parsed / 2 + 6 * size) << child.output();
}

// Readers and editors that the file would hold up or slow down: a FIFO, a
// link to a FIFO, 100,000 attributes on one element, a file of 300 MB.
// Judged by what stopped them, not by the clock: the FIFO never opened for
// reading, the attributes counted only up to the limit, the large file
// refused by its size before a byte of it is read.
TEST(OpenNebulaXmlEditors, ReadersAndEditorsRefuseWhatWouldHoldThemUp) {
  qv_test::TempDir dir;
  const std::string fifo = dir / "fifo.xml";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string to_fifo = dir / "to-fifo.xml";
  ASSERT_EQ(0, ::symlink(fifo.c_str(), to_fifo.c_str()));
  std::string attributes;
  for (int i = 0; i < 100000; ++i) {
    attributes += " a" + std::to_string(i) + "=\"\"";
  }
  const std::string crowded = dir / "crowded.xml";
  write_file(crowded,
             "<TEMPLATE" + attributes + "><NAME>db</NAME></TEMPLATE>\n");
  const std::string large = dir / "large.xml";
  write_file(large, vm_file_named("db"));
  ASSERT_EQ(0, ::truncate(large.c_str(), 300 << 20));  // sparse

  const struct {
    std::string file;
    const char* why;
  } kFiles[] = {
      {fifo, "not a regular file"},
      {to_fifo, "not a regular file"},
      {crowded, "more than 1000 attributes"},
      {large, "larger than"},
  };
  for (const auto& [file, why] : kFiles) {
    const std::function<int()> calls[] = {
        [&] {
          std::string name;
          return one::get_VM_name_from_file(file, name);
        },
        [&] { return one::change_name_in_VM_xml(file, "renamed"); },
        [&] { return one::convert_image_xml(file); },
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(file);
      const Bounded result = run_bounded(call);
      ASSERT_EQ(1, result.rc);
      // It ended: here it can't hold the test up.
      const std::string log = qv_test::logged([&] { EXPECT_EQ(1, call()); });
      EXPECT_TRUE(contains(log, why)) << log;
    }
  }
  struct stat info {};
  ASSERT_EQ(0, ::lstat(fifo.c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  const std::string log = qv_test::logged([&] {
    std::string name;
    EXPECT_EQ(1, one::get_VM_name_from_file(crowded, name));
  });
  EXPECT_TRUE(contains(log, "more than 1000 attributes")) << log;
}

std::string attribute(const std::string& file, const char* name) {
  char value[4096];
  const ssize_t size = ::lgetxattr(file.c_str(), name, value, sizeof value);
  return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

// Whether user 1234 may open `file` for reading.
bool user_1234_reads(const std::string& file) {
  const Bounded result = run_bounded([&] {
    if (::setgid(2345) != 0 || ::setuid(1234) != 0) return 2;
    const int fd = ::open(file.c_str(), O_RDONLY);
    return fd >= 0 ? 0 : 1;
  });
  EXPECT_NE(2, result.rc);
  return result.rc == 0;
}

// An edit used to drop a file's ACL and extended attributes (a denied user
// could read it afterwards), and to give a file without an ACL the folder's
// default one.
TEST(OpenNebulaXmlEditors, EditsKeepAclsAndExtendedAttributesOnExt4) {
  qv_test::Tools tools;
  tools.answer("onevm.show.x", qv_test::fixture("vm_12_running.xml"));
  const std::string root = tools.dir() + "/ext4";
  Ext4 fs(root, "acl,user_xattr");
  ASSERT_TRUE(fs.mounted());
  const std::string file = root + "/vm.xml";
  write_file(file, vm_file_named("db"));
  ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
  qv_test::run("setfacl -m u:1234:--- " + quarvel::shell_quoted(file));
  ASSERT_EQ(0, ::setxattr(file.c_str(), "user.origin", "backup", 6, 0));
  ASSERT_FALSE(user_1234_reads(file));
  const std::string acl = attribute(file, "system.posix_acl_access");

  const std::string plain = root + "/shared/plain.xml";
  const std::string shared = quarvel::shell_quoted(root + "/shared");
  qv_test::run("mkdir " + shared + " && setfacl -d -m u:1234:rwx " + shared);
  write_file(plain + ".tmp", vm_file_named("db"));  // no ACL: made elsewhere
  const std::string made_elsewhere = quarvel::shell_quoted(plain + ".tmp");
  qv_test::run("setfacl -b " + made_elsewhere + " && mv " + made_elsewhere +
               " " + quarvel::shell_quoted(plain));
  ASSERT_EQ("(none)", attribute(plain, "system.posix_acl_access"));

  for (const std::string& edited : {file, plain}) {
    SCOPED_TRACE(edited);
    const std::string log = qv_test::logged(
        [&] { EXPECT_EQ(0, one::change_name_in_VM_xml(edited, "renamed")); });
    EXPECT_EQ("renamed", name_in(edited)) << log;
  }
  EXPECT_EQ(acl, attribute(file, "system.posix_acl_access"));
  EXPECT_EQ("backup", attribute(file, "user.origin"));
  EXPECT_FALSE(user_1234_reads(file));
  EXPECT_EQ("(none)", attribute(plain, "system.posix_acl_access"));

  // A new file gets what any new file of that folder gets.
  const std::string made = root + "/shared/made.xml";
  const std::string reference = root + "/shared/reference";
  ::close(::open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  const std::string log = qv_test::logged(
      [&] { EXPECT_EQ(0, one::create_vm_xml("12", made, "new")); });
  EXPECT_EQ(attribute(reference, "system.posix_acl_access"),
            attribute(made, "system.posix_acl_access"))
      << log;
  struct stat made_info {};
  struct stat reference_info {};
  ASSERT_EQ(0, ::stat(made.c_str(), &made_info));
  ASSERT_EQ(0, ::stat(reference.c_str(), &reference_info));
  EXPECT_EQ(reference_info.st_mode, made_info.st_mode);
}

// A file bound over another could not be saved: a rename onto a mount point
// fails with "Device or resource busy".
TEST(OpenNebulaXmlEditors, FileBoundOverAnotherIsEditedInPlace) {
  qv_test::TempDir dir;
  qv_test::SmallTmpfs other(dir / "other");
  for (const std::string& source :
       {dir / "source.xml", other.dir() + "/source.xml"}) {
    SCOPED_TRACE(source);
    const std::string file = dir / "vm.xml";
    write_file(source, vm_file_named("db"));
    write_file(file, vm_file_named("underneath"));
    ASSERT_EQ(0,
              ::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr));
    const std::string log = qv_test::logged(
        [&] { EXPECT_EQ(0, one::change_name_in_VM_xml(file, "renamed")); });
    EXPECT_EQ("renamed", name_in(file)) << log;
    EXPECT_EQ(read_file(file), read_file(source));
    ASSERT_EQ(0, ::umount(file.c_str()));
    EXPECT_EQ(vm_file_named("underneath"), read_file(file));
  }
}

// A creator used to follow a link in its destination's folder path and
// overwrite the file it led to.
TEST(OpenNebulaXmlEditors, CreatorsFollowOnlyLinksNoOtherUserPlaced) {
  struct Case {
    const char* name;
    uid_t link_owner;
    mode_t holder_mode;  // of the folder holding the link
    bool followed;
  };
  const Case kCases[] = {
      {"root's link in root's folder", 0, 0755, true},
      {"another user's link", 1234, 0755, false},
      {"root's link in a folder anyone may change", 0, 0777, false},
      {"root's link in a sticky folder", 0, 01777, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::Tools tools;
    tools.answer("onevm.show.x", qv_test::fixture("vm_12_running.xml"));
    const std::string holder = tools.dir() + "/holder";
    const std::string elsewhere = tools.dir() + "/elsewhere";
    ASSERT_EQ(0, ::mkdir(holder.c_str(), c.holder_mode));
    ASSERT_EQ(0, ::chmod(holder.c_str(), c.holder_mode));
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
    write_file(elsewhere + "/vm.xml", "theirs\n");
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (holder + "/out").c_str()));
    ASSERT_EQ(0, ::lchown((holder + "/out").c_str(), c.link_owner, 0));
    int rc = -2;
    const std::string log = qv_test::logged(
        [&] { rc = one::create_vm_xml("12", holder + "/out/vm.xml", "new"); });
    if (c.followed) {
      EXPECT_EQ(0, rc) << log;
      EXPECT_TRUE(contains(read_file(elsewhere + "/vm.xml"), "<NAME>new"));
    } else {
      EXPECT_EQ(1, rc);
      EXPECT_TRUE(contains(log,
                           "a symbolic link another user could have "
                           "placed"))
          << log;
      EXPECT_EQ("theirs\n", read_file(elsewhere + "/vm.xml"));
    }
  }
}

}  // namespace
