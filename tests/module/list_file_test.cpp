// The local restriction list and the archiver's list file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_held_folder.h"
#include "support/capture_output.h"
#include "support/descriptor_limit.h"
#include "support/forked_child.h"
#include "support/log_text.h"
#include "support/non_regular_input.h"
#include "support/plain_lines.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace {

// Every module built by module_with reads its list from restriction.list in the test's temporary
// folder and checks the given resource against it; write_list replaces that file's whole text.
class RestrictionList : public ::testing::Test {
 protected:
  TestModule module_with(const std::string& resource) {
    QvModuleOptions options;
    options.restriction_list_location = dir_ / "restriction.list";
    options.resource = resource;
    return TestModule(options);
  }
  void write_list(const std::string& text) {
    qv_test::write_file(dir_ / "restriction.list", text);
  }
  qv_test::TempDir dir_;
};

// With no file at the location, the list is empty, the check lets the resource through, and
// nothing at all is printed.
TEST_F(RestrictionList, MissingFileRestrictsNothing) {
  TestModule module = module_with("/data/vol");
  qv_test::CaptureOutput capture;
  EXPECT_TRUE(module.read_local_restrictions().empty());
  EXPECT_TRUE(module.check_local_restrictions());
  EXPECT_EQ("", capture.out.text() + (capture.out.text() + capture.err.text()));
}

// A FIFO at the list's place used to hold the backup in open() for good,
// and a link to /dev/zero to be read until memory ran out; each is now
// unreadable at once, named with what it is, and refuses the backup.
TEST_F(RestrictionList, ListThatIsNotARegularFileIsUnreadableAtOnce) {
  // Maps each kind from non_regular_kinds to the words the error must give for it; at() throws for
  // a kind missing here, which fails the test.
  const std::map<std::string, std::string> kWhat = {
      {"FIFO", "a FIFO"},
      {"/dev/zero",
       "a symbolic link (owner uid 0), which an input is never read through"},
      {"directory", "a directory"}};
  for (const std::string& kind : qv_test::non_regular_kinds()) {
    SCOPED_TRACE(kind);
    qv_test::make_non_regular(kind, dir_ / "restriction.list");
    // The lambda gives 0 only when every condition holds: the read fails, the vector is emptied,
    // the check refuses and the message names the list and its kind; kInputRefusalLimit bounds how
    // long that may take, so a blocking open or an endless read fails the case.
    EXPECT_EQ(0, qv_test::result_within(qv_test::kInputRefusalLimit, [&] {
                TestModule module = module_with("/data/vol");
                qv_test::CaptureOutput capture;
                // Filling the vector with "stale" first shows that a failed read clears what the
                // caller passed rather than leaving old entries.
                std::vector<std::string> lines{"stale"};
                const bool read = module.read_local_restrictions(lines);
                return !read && lines.empty() &&
                               !module.check_local_restrictions() &&
                               qv_test::contains(
                                   capture.out.text(),
                                   "read_local_restrictions() const: "
                                   "unable to open " +
                                       dir_ / "restriction.list" + ": " +
                                       kWhat.at(kind) +
                                       "; no backup is made while the list "
                                       "can't be read")
                           ? 0
                           : 1;
              }));
  }
}

// A list that could not be read counted as empty (a dangling link at its
// path even as no list at all, without a word), and the restricted resource
// was backed up.  Only no entry at the path means no restriction.
TEST_F(RestrictionList, ListThatCantBeReadRefusesAndNamesTheCause) {
  const std::string list = dir_ / "restriction.list";
  const std::string gone = dir_ / "gone";
  const std::string folder_link = dir_ / "etc";
  const std::string users = dir_ / "users";
  // Each case prepares the folder, names the location to read, the identity the read runs under,
  // whether the read must succeed, and the tail of the error text.
  struct Case {
    const char* title;
    std::function<void()> setup;
    std::string location;
    // What the child does before it reads: nothing, drop root, or take
    // every descriptor.
    enum { kAsRoot, kAsNobody, kNoDescriptorLeft } as;
    bool readable;
    std::string cause;  // follows "unable to open " + location + ": "
  };
  // Only the first two cases are readable: nothing at the path, even with no folder, means no
  // restriction; every other case must refuse and give its cause.
  const std::vector<Case> kCases = {
      {"nothing at the path", [] {}, list, Case::kAsRoot, true, ""},
      {"not even its folder", [] {}, dir_ / "none/restriction.list",
       Case::kAsRoot, true, ""},
      {"a dangling link",
       [&] { EXPECT_EQ(0, ::symlink(gone.c_str(), list.c_str())); }, list,
       Case::kAsRoot, false,
       "a symbolic link (owner uid 0), which an input is never read through"},
      {"a dangling link on its way",
       [&] { EXPECT_EQ(0, ::symlink(gone.c_str(), folder_link.c_str())); },
       folder_link + "/restriction.list", Case::kAsRoot, false,
       "the symbolic link \"" + folder_link + "\" on its way leads to \"" +
           gone + "\", which names nothing"},
      {"a file its reader may not read",
       [&] {
         // A root file of mode 0600, read after dropping to uid 65534, must fail with "Permission
         // denied".
         qv_test::write_file(list, "/data/vol\n");
         ::chmod(list.c_str(), 0600);
       },
       list, Case::kAsNobody, false, "Permission denied"},
      {"no descriptor left", [&] { qv_test::write_file(list, "/data/vol\n"); },
       list, Case::kNoDescriptorLeft, false,
       "too many open files (the limit is "},
      // Read whole, but another user could have emptied it.
      {"a file other users may write",
       [&] {
         qv_test::write_file(list, "/data/vol\n");
         ::chmod(list.c_str(), 0666);
       },
       list, Case::kAsRoot, false,
       "the list (owner uid 0, mode 0666) can be changed by another user"},
      {"another user's file",
       [&] {
         qv_test::write_file(list, "/data/vol\n");
         ::chmod(list.c_str(), 0644);
         // Handing the file to uid 65534 makes it another user's even though its mode is 0644.
         EXPECT_EQ(0, ::chown(list.c_str(), 65534, 65534));
       },
       list, Case::kAsRoot, false,
       "the list (owner uid 65534, mode 0644) can be changed by another user"},
      // Root's own list was read through a second name (which another user
      // may hold) or from another user's folder, who could empty it.
      {"a second name",
       [&] {
         qv_test::write_file(list, "/data/vol\n");
         ::chmod(list.c_str(), 0644);
         // The second name raises the link count to 2, which the expected message reports.
         EXPECT_EQ(0, ::link(list.c_str(), (dir_ / "second").c_str()));
       },
       list, Case::kAsRoot, false,
       "the list (owner uid 0, mode 0644) has 2 hard links, through which it "
       "can be changed"},
      {"in another user's folder",
       [&] {
         boost::filesystem::create_directory(users);
         qv_test::write_file(users + "/restriction.list", "/data/vol\n");
         ::chmod((users + "/restriction.list").c_str(), 0644);
         // Only the folder goes to uid 65534; the list inside stays root's, and the message
         // reports both owners.
         EXPECT_EQ(0, ::chown(users.c_str(), 65534, 65534));
       },
       users + "/restriction.list", Case::kAsRoot, false,
       "the list can't be reached safely: it (owner uid 0) lies in \"" + users +
           "\", which belongs to another user (owner uid 65534, mode 0755)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
#if defined(__SANITIZE_ADDRESS__)
    // Exhausting descriptors would starve the address sanitizer's runtime, so that case is skipped
    // under it.
    if (c.as == Case::kNoDescriptorLeft) continue;  // the sanitizer needs some
#endif
    // Every earlier case's leftovers are removed before setup, so each case starts from an empty
    // folder.
    boost::filesystem::remove_all(list);
    boost::filesystem::remove(folder_link);
    boost::filesystem::remove(dir_ / "second");
    boost::filesystem::remove_all(users);
    c.setup();
    // The folder is the test's: a user it drops to must be able to enter.
    ::chmod(dir_.path().c_str(), 0755);
    // The full error carries the demangled signature of read_local_restrictions; it is only built
    // for the unreadable cases.
    const std::string want =
        c.readable ? ""
                   : "Error: std::vector<std::__cxx11::basic_string<char> > "
                     "QvModuleUniversal::read_local_restrictions() const: "
                     "unable to open " +
                         c.location + ": " + c.cause;
    EXPECT_EQ(
        0, qv_test::result_within(std::chrono::seconds(10), [&] {
          QvModuleOptions options;
          options.restriction_list_location = c.location;
          options.resource = "/data/vol";
          TestModule module(options);
          if (c.as == Case::kAsNobody && ::setresuid(65534, 65534, 65534))
            return 2;
          std::string log;
          std::vector<std::string> lines;
          bool read = false;
          bool allowed = false;
          {
            qv_test::CaptureOutput capture;
            std::vector<int> filler;
            // Opens /dev/null until open fails, so the read finds no descriptor free; they are
            // closed after both calls and before the log is taken.
            if (c.as == Case::kNoDescriptorLeft)
              for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
                filler.push_back(fd);
            read = module.read_local_restrictions(lines);
            allowed = module.check_local_restrictions();
            for (int fd : filler) ::close(fd);
            log = capture.out.text() + capture.err.text();
          }
          // The lines must be empty in every case: the readable cases have no file, and a refused
          // read must return nothing.
          if (read != c.readable || allowed != c.readable || !lines.empty()) {
            std::cout << "read " << read << ", allowed " << allowed << ": "
                      << log;
            return 3;
          }
          const std::string refused =
              "; no backup is made while the list can't be read";
          // A readable case must print nothing; an unreadable one must print both the full cause
          // and the sentence saying no backup is made.
          if (c.readable ? !log.empty()
                         : !qv_test::contains(log, want) ||
                               !qv_test::contains(log, refused)) {
            std::cout << log;
            return 4;
          }
          return 0;
        }));
  }
}

// Each line comes back with a trailing \r removed; blank lines and inner or outer spaces stay, a
// final newline adds no empty entry, and an empty file gives no lines; for example "/a\n\n/b\n"
// gives "/a", "" and "/b".
TEST_F(RestrictionList, ReadsEveryLineWithoutItsCarriageReturn) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"/a\n/b", {"/a", "/b"}},           {"/a\n/b\n", {"/a", "/b"}},
      {"/a\n\n/b\n", {"/a", "", "/b"}},   {"/a\r\n/b c\r\n", {"/a", "/b c"}},
      {"  /spaced  \n", {"  /spaced  "}}, {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    write_list(c.text);
    EXPECT_EQ(c.lines, module_with("/x").read_local_restrictions());
  }
}

// A link to a restricted resource, or the resource through a link to its
// folder, was let through: only the spelling was compared.
TEST_F(RestrictionList, MeetsEveryPathToTheRestrictedResource) {
  // Two real folders and a link to one of them let a case name the same folder by either path.
  const std::string real = dir_ / "real";
  const std::string link = dir_ / "link";
  const std::string other = dir_ / "other";
  ASSERT_TRUE(boost::filesystem::create_directory(real));
  ASSERT_TRUE(boost::filesystem::create_directory(other));
  boost::filesystem::create_directory_symlink(real, link);
  struct Case {
    std::string list;
    std::string resource;
    bool allowed;
  };
  // A restriction holds through the link in both directions, and with a trailing slash after the
  // link; a list entry naming nothing restricts nothing else.
  const Case kCases[] = {
      {real + "\n", link, false},        {link + "\n", real, false},
      {link + "\n", link + "/", false},  {real + "\n", other, true},
      {dir_ / "missing\n", other, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list + " vs " + c.resource);
    write_list(c.list);
    EXPECT_EQ(c.allowed, module_with(c.resource).check_local_restrictions());
  }
}

// Trailing slashes, doubled slashes, "." components and a trailing \r are all set aside before
// comparing; a parent such as "/data" does not restrict "/data/vol", "/data/vol" does not restrict
// "/data/volume", and an empty line does not restrict "/".
TEST_F(RestrictionList, ComparesPathsInTheirNormalForm) {
  struct Case {
    const char* list;
    const char* resource;
    bool allowed;
  };
  const Case kCases[] = {
      {"/data/vol\n", "/data/vol", false},
      {"/data/vol\n", "/data/vol/", false},  // was let through before
      {"/data/vol/\n", "/data/vol", false},
      {"/data/vol\r\n", "/data/vol", false},
      {"/data/vol\n", "/data/vol//", false},
      {"/data/vol\n", "/data//./vol/.", false},
      {"/data/./vol/\n", "/data/vol", false},
      {"/data/vol\n", "/data/volume", true},
      {"/data\n", "/data/vol", true},
      {"/\n", "/", false},
      {"/\n", "/data", true},
      {"\n", "/", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " vs " + c.resource);
    write_list(c.list);
    EXPECT_EQ(c.allowed, module_with(c.resource).check_local_restrictions());
  }
}

// Each test writes to qvfd.list in its own temporary folder through one module that all its calls
// share.
class ListFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "qvfd.list"; }
  qv_test::TempDir dir_;
  TestModule module_;
};

// The file gets the header line and then "   key : value" for each entry in std::map key order
// ("/a b/first", "/m", "/z/last"); an empty value still leaves "   /m : ", and each line written
// is also logged as Info.
TEST_F(ListFile, WritesHeaderAndEntriesInKeyOrder) {
  qv_test::CaptureOutput capture;
  std::map<std::string, std::string> entries;
  entries["/z/last"] = "last";
  entries["/a b/first"] = "first";
  entries["/m"] = "";
  ASSERT_TRUE(module_.add_to_qvfd_list_file(path(), entries, false));
  EXPECT_EQ(
      "QVFD file list:\n   /a b/first : first\n   /m : \n   /z/last : last\n",
      qv_test::read_file(path()));
  const std::string out = capture.out.text();
  EXPECT_NE(std::string::npos,
            out.find("Info: Adding record to qvfd file list: QVFD file list:"));
  EXPECT_NE(std::string::npos,
            out.find("Info: Adding record to qvfd file list: /z/last : last"));
}

// With false the file is truncated and begins with a new header; with true the entries are
// appended without one; an empty map appends nothing, and an empty map with false leaves only the
// header.
TEST_F(ListFile, TruncatesOrAppends) {
  qv_test::CaptureOutput capture;
  qv_test::write_file(path(), "old content\n");
  ASSERT_TRUE(module_.add_to_qvfd_list_file(path(), {{"/b", "b"}}, false));
  ASSERT_TRUE(module_.add_to_qvfd_list_file(path(), {{"/a", "a"}}, true));
  ASSERT_TRUE(module_.add_to_qvfd_list_file(path(), {}, true));
  EXPECT_EQ("QVFD file list:\n   /b : b\n   /a : a\n",
            qv_test::read_file(path()));
  ASSERT_TRUE(module_.add_to_qvfd_list_file(path(), {}, false));
  EXPECT_EQ("QVFD file list:\n", qv_test::read_file(path()));
}

// A line break would smuggle extra entries into what the archiver backs up;
// a " : " let the line "   /r/p : q : p : q" be read back as the sibling
// "/r/p : q : p", whose data was then stored as the subvolume "p : q".
TEST_F(ListFile, RefusesWhatTheLineCannotCarryBeforeTouchingTheFile) {
  // The file is first given a "/kept" entry; finding it unchanged after a refusal shows that the
  // entries are checked before the file is opened.
  struct Case {
    std::map<std::string, std::string> entries;
    const char* error;
  };
  // A \r counts as a line break too; " : " is refused even when it only arises from joining, as
  // key "/r/: c" with value ": c" makes "   /r/: c : : c".
  const Case kCases[] = {
      {{{"/ok", "ok"}, {"/data\n   /etc", "x"}},
       "line break in qvfd list entry: "},
      {{{"/data", "name\n   /etc : etc"}}, "line break in qvfd list entry: "},
      {{{"/data\r", "d"}}, "line break in qvfd list entry: "},
      {{{"/ok", "ok"}, {"/r/p : q", "p : q"}},
       "\" : \" in qvfd list entry, which can't be read back: "
       "\"/r/p : q\" : \"p : q\""},
      {{{"/r/a : b/sub", "sub"}}, "\" : \" in qvfd list entry"},
      {{{"/r/c :", "c :"}}, "\" : \" in qvfd list entry"},
      {{{"/r/: c", ": c"}}, "\" : \" in qvfd list entry"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entries.rbegin()->first);
    qv_test::write_file(path(), "QVFD file list:\n   /kept : kept\n");
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(module_.add_to_qvfd_list_file(path(), c.entries, false));
    EXPECT_EQ("QVFD file list:\n   /kept : kept\n", qv_test::read_file(path()));
    const std::string text = capture.out.text() + capture.err.text();
    EXPECT_NE(std::string::npos, text.find(c.error)) << text;
  }
  // Colons that can't be taken for the separator are ordinary names.
  ASSERT_TRUE(module_.add_to_qvfd_list_file(
      path(), {{"/r/a:b", "a:b"}, {"/r/:c", ":c"}}, false));
  // ':' sorts before 'a', so "/r/:c" is written before "/r/a:b".
  EXPECT_EQ("QVFD file list:\n   /r/:c : :c\n   /r/a:b : a:b\n",
            qv_test::read_file(path()));
}

// A missing parent folder makes the file impossible to create; /dev/full accepts the open but
// every write fails, giving "can't write".
TEST_F(ListFile, FailsWhenTheFileCannotBeCreatedOrWritten) {
  struct Case {
    std::string path;
    const char* error;
  };
  const Case kCases[] = {
      {dir_ / "missing/qvfd.list", "): can't create qvfd list file"},
      {"/dev/full", "): can't write qvfd list file /dev/full"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(module_.add_to_qvfd_list_file(c.path, {{"/a", "a"}}, false));
    const std::string err = capture.out.text() + capture.err.text();
    EXPECT_NE(std::string::npos,
              err.find("Error: bool QvModuleUniversal::add_to_qvfd_list_file("
                       "const string&, const "
                       "std::map<std::__cxx11::basic_string<char>, "
                       "std::__cxx11::basic_string<char> >&, bool)"))
        << err;
    EXPECT_NE(std::string::npos, err.find(c.error)) << err;
  }
}

// The list file is written through a descriptor the run holds
// ("/proc/<pid>/fd/<n>"): its Error records used to name that dead path
// and no reason, and "can't create" named neither the file nor why.
TEST_F(ListFile, ErrorsNameTheClientsPathAndTheSystemsReason) {
#if QV_SANITIZED_BUILD
  // The descriptor case leaves no free descriptors, which the sanitizer runtime needs.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  struct Case {
    const char* name;
    bool descriptor_path;   // written through /proc/<pid>/fd/<n>
    int spare_descriptors;  // -1: the usual limit
    std::string error;
  };
  // This name goes into resource_list_file; the errors must name it, not the descriptor path
  // actually written to.
  const std::string shown = "/var/tmp/w/full1/qvfd.list";
  const Case kCases[] = {
      {"a full disk, through the held descriptor", true, -1,
       "): can't write qvfd list file " + shown + ": No space left on device"},
      {"no descriptor left", false, 0,
       "): can't create qvfd list file " + path() +
           ": too many open files (the limit is "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::ForkedChild child([&] {
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      module_.options_.resource_list_file = shown;
      // Writing through the descriptor path of /dev/full makes the write fail with "No space left
      // on device".
      const std::string file =
          c.descriptor_path ? quarvel::descriptor_path(full) : path();
      // With no spare descriptor the file can't be created, and the error must name path() and the
      // descriptor limit.
      if (c.spare_descriptors >= 0)
        qv_test::leave_spare_descriptors(c.spare_descriptors);
      std::cout << (module_.add_to_qvfd_list_file(file, {{"/a", "a"}}, false)
                        ? "written"
                        : "refused")
                << std::endl;
    });
    ASSERT_EQ(0, child.wait()) << child.output();
    const std::string out = child.output();
    EXPECT_NE(std::string::npos, out.find("refused")) << out;
    EXPECT_NE(std::string::npos, out.find(c.error)) << out;
    // No error text may expose the "/proc/" descriptor path.
    EXPECT_EQ(std::string::npos, out.find("/proc/")) << out;
  }
}

}  // namespace
