// The command line: which operation and fields each command line gives, and
// the fixed chain of checks that refuses the rest, with or without an Error.
#include <unistd.h>

#include <utility>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/files.h"
#include "support/log_text.h"
#include "support/non_regular_input.h"
#include "support/test_module.h"

using qv_test::Argv;
using qv_test::TestModule;

namespace {

// Holds the parse result, the options as the parse left them, and stdout followed by stderr.
struct Parsed {
  bool ok;
  QvModuleOptions options;
  std::string out;  // log records go to stdout when no destination is set
};

// Parses args with a fresh TestModule while capturing its output, and returns a copy of what the
// module kept.
Parsed parse(const std::vector<std::string>& args) {
  TestModule module;
  Argv argv(args);
  qv_test::CaptureOutput capture;
  // As init() does: the module parses into its own options.
  bool ok =
      module.parse_module_options(argv.argc(), argv.argv(), module.options_);
  return {ok, module.options_, capture.out.text() + capture.err.text()};
}

// Joins the arguments with a trailing space after each one; the result is used only as a trace
// label.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// Each command line must parse and give the listed operation and backup type. "-2" works before or
// after "-b". "-b" alone gives type 1. A lone "-1" or "-3" asks whether that type is supported.
// "-h" yields OP_NONE even with "-b" after it.
TEST(CommandLine, ChoosesOperationAndFields) {
  struct Case {
    std::vector<std::string> args;
    QvModuleOperations op;
    int backup_type;
  };
  const Case kCases[] = {
      {{"-b", "/R", "-2"}, OP_BACKUP, 2},
      {{"-2", "-b", "/R"}, OP_BACKUP, 2},
      {{"-b", "/R"}, OP_BACKUP, 1},
      {{"-1"}, OP_IS_BACKUP_TYPE_SUPPORTED, 1},
      {{"-3"}, OP_IS_BACKUP_TYPE_SUPPORTED, 3},
      {{"--autonomous"}, OP_IS_AUTONOMOUS_SUPPORTED, 1},
      {{"-A", "/R", "-d", "/tmp", "-n", "a"}, OP_CREATE_REPLICA, 1},
      {{"-R", "7", "-d", "/dst"}, OP_APPLY_REPLICA, 1},
      {{"-r", "7", "--dgst"}, OP_RESTORE, 1},  // --dgst ignored with -r
      {{"--verify_in_client_defined_storage", "-T", "7"}, OP_VERIFY_IN_CDS, 1},
      {{"-b", "/R", "-T", "7", "--autonomous"}, OP_BACKUP, 1},
      {{"-o"}, OP_RESTORE_PARAMETERS, 1},
      {{"-u", "a:b:c"}, OP_UPDATE_CONFIG, 1},
      {{"-h", "-b", "/R"}, OP_NONE, 1},  // help wins, no further check
      {{"--vers"}, OP_VERSION, 1},       // unambiguous abbreviation
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    Parsed p = parse(c.args);
    EXPECT_TRUE(p.ok) << p.out;
    EXPECT_EQ(c.op, p.options.operation);
    EXPECT_EQ(c.backup_type, p.options.backup_type);
    // Every parse records "/x/mod" as the module name.
    EXPECT_EQ("/x/mod", p.options.module_name);
  }
}

// The questions asked alone by their short names skip the option table;
// each must give what the whole parse gives for the same question by its
// long name, and a second word sends it through the whole parse again.
TEST(CommandLine, LoneQuestionsGiveWhatTheWholeParseGives) {
  const std::pair<const char*, const char*> kQuestions[] = {
      {"-V", "--version"},
      {"-1", "--full"},
      {"-2", "--incr"},
      {"-3", "--diff"},
      {"-a", "--is-archiving-supported"},
      {"-c", "--list-headers"},
      {"-D", "--is-dedup-supported"},
      {"-l", "--list-all-resource"},
      {"-L", "--list-all-resource--with-headers"},
      {"-t", "--check-client"},
  };
  // For each question, the short form alone must agree with the long form on the result, the
  // output text, the operation, the backup type, need_esign and the module name.
  for (const auto& q : kQuestions) {
    SCOPED_TRACE(q.first);
    Parsed lone = parse({q.first});
    Parsed whole = parse({q.second});
    EXPECT_TRUE(whole.ok) << whole.out;
    EXPECT_EQ(whole.ok, lone.ok);
    EXPECT_EQ(whole.out, lone.out);
    EXPECT_NE(OP_NONE, lone.options.operation);
    EXPECT_EQ(whole.options.operation, lone.options.operation);
    EXPECT_EQ(whole.options.backup_type, lone.options.backup_type);
    EXPECT_EQ(whole.options.need_esign, lone.options.need_esign);
    EXPECT_EQ(whole.options.module_name, lone.options.module_name);
    // Repeated, the option goes through the library, which refuses it.
    Parsed twice = parse({q.first, q.first});
    // Given twice, the short form is refused.
    EXPECT_FALSE(twice.ok);
  }
}

// Lines with an empty error are refused with no output at all. These are conflicting operations,
// or options that do not belong to the chosen operation. The rest must log the given text. A task
// id holding a slash, "..", or a newline is refused because the id names files. The library's own
// refusals cover stray positionals, values that are not numbers or are out of range, repeated
// options and ambiguous abbreviations.
TEST(CommandLine, RefusesWithTheSpecifiedErrorOrSilently) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // "" means refused without any record
  };
  const Case kCases[] = {
      {{"-1", "-2"}, ""},
      {{"-t", "-l"}, ""},
      {{"-b", "/R", "-B", "/F"}, ""},
      {{"-r", "X", "-A", "/R"}, ""},
      {{"-2", "-b", "/R", "-a"}, ""},
      {{"-r", "X", "-s", "S"}, ""},
      {{"-t", "-d", "/tmp"}, ""},
      {{"-V", "-e", "a:b"}, ""},
      {{"-V", "-z", "2"}, ""},
      {{"-V", "-n", "a"}, ""},
      {{"-t", "-j"}, ""},
      {{"-t", "-m", "ms"}, ""},
      {{"--autonomous", "-t"}, ""},
      {{"-b", ""}, "Error: Resource is empty"},
      {{"-A", ""}, "Error: Resource is empty"},
      {{"-r", ""},
       "Error: You must define restore object, record ID in server mode or "
       "archive file for authonomous mode"},
      {{"-R", ""}, "Error: Record ID is empty"},
      {{"-b", "/R", "--autonomous", "-m", "M"},
       "Error: Can't use media server with autonomous mode"},
      {{"-1", "-b", "/R", "-s", "S"},
       "Error: Reference snapshot cannot be defined for full backup."},
      {{"-b", "/R", "-T", "7"},
       "Error: You must define media-server before task ID"},
      {{"-t", "-T", "7"}, "Error: Operation 1 incompatible with task ID"},
      // The id names files in the tasks folder.
      {{"-b", "/R", "-m", "M", "-T", "7/../../etc"},
       "Error: The task ID \"7/../../etc\" can't be part of a file name"},
      {{"--verify_in_client_defined_storage", "-T", "/7"},
       "Error: The task ID \"/7\" can't be part of a file name"},
      {{"-r", "X", "-m", "M", "-T", "7\n8"}, "can't be part of a file name"},
      {{"-f", "F"},
       "Error: The '-r' option must also be specified for granular restore"},
      {{"-B", ""},
       "Error: bool QvModuleUniversal::parse_module_options(int, char**, "
       "QvModuleOptions&): resource is empty"},
      {{"-B", "/nonexistent/list.json"},
       "Error: bool QvModuleUniversal::parse_module_options(int, char**, "
       "QvModuleOptions&): can't parse json file: /nonexistent/list.json"},
      {{"-b", "/R", "stray"}, "too many positional options"},
      {{"-b", "/R", "-p", "x"}, "is invalid"},
      {{"-b", "/R", "--parallelism=-1"}, "is invalid"},
      {{"-b", "/R", "--memory-threshold=-2"}, "is invalid"},
      {{"-b", "/R", "-p", "4294967296"}, "is invalid"},
      {{"-b", "/R", "-b", "/S"}, "cannot be specified more than once"},
      {{"--back", "/R"}, "is ambiguous"},
      {{"-b", "/R", "-e", "qvd_block_size:big"},
       "Error: bool QvModuleUniversal::parse_module_options(int, char**, "
       "QvModuleOptions&): the module parameter qvd_block_size:big (-e) "
       "does not begin with a whole number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(joined(c.args));
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok);
    // An empty expected error means both stdout and stderr stayed empty.
    if (*c.error) {
      EXPECT_NE(std::string::npos, p.out.find(c.error)) << p.out;
    } else {
      EXPECT_EQ("", p.out);
    }
  }
}

// Every value given on the line is stored in its field. -G takes 4294967295, the largest 32-bit
// unsigned value, whereas -p 4294967296 is refused above. -j sets local_restrictions and --dgst
// sets make_signature.
TEST(CommandLine, StoresValuesAndNormalisesCompression) {
  Parsed p =
      parse({"-b", "/R",  "-d", "/tmp/w", "-n", "arch",  "-m", "ms",
             "-T", "7",   "-z", "5",      "-p", "4",     "-G", "4294967295",
             "-C", "aes", "-k", "/k",     "-j", "--dgst"});
  ASSERT_TRUE(p.ok) << p.out;
  EXPECT_EQ("/R", p.options.resource);
  EXPECT_EQ("/tmp/w", p.options.tmp_operation_directory);
  EXPECT_EQ("arch", p.options.archive_name);
  EXPECT_EQ("ms", p.options.media_server);
  EXPECT_EQ("7", p.options.task_id);
  EXPECT_EQ(1, p.options.compress);  // outside 1..4
  EXPECT_EQ(4u, p.options.parallelism);
  EXPECT_EQ(4294967295u, p.options.memory_threshold);
  EXPECT_EQ("aes", p.options.crypto_algorithm);
  EXPECT_EQ("/k", p.options.key_file);
  EXPECT_TRUE(p.options.local_restrictions);
  EXPECT_TRUE(p.options.make_signature);

  // Zero and negative levels are turned into 1 as well.
  for (const char* z : {"0", "-3"}) {
    SCOPED_TRACE(z);
    Parsed q = parse({"-b", "/R", std::string("--compress=") + z});
    ASSERT_TRUE(q.ok) << q.out;
    EXPECT_EQ(1, q.options.compress);
  }
}

TEST(CommandLine, ApplyReplicaCopiesDestinationAndFullBackupArchives) {
  Parsed p = parse({"-R", "7", "-d", "/dst"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ("/dst", p.options.destination_resource);

  // Archiving with a full backup prints exactly one line, because the whole output is compared and
  // not just searched.
  Parsed a = parse({"-1", "-b", "/R", "-a"});
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.options.archiving);
  EXPECT_EQ(
      "Archiving mode: the module '/x/mod' will delete the resource after the "
      "task is completed\n",
      a.out);
}

// With no arguments the parse fails and prints the usage. Only the usage_custom hook is recorded
// in module.calls.
TEST(CommandLine, NoArgumentsPrintsUsageWithoutRecord) {
  TestModule module;
  Argv argv({});
  QvModuleOptions options;
  qv_test::CaptureOutput capture;
  EXPECT_FALSE(module.parse_module_options(argv.argc(), argv.argv(), options));
  const std::string out = capture.out.text();
  // A find result of 0 means the output begins with the banner, the version and the usage line.
  EXPECT_EQ(0u, out.find("This utility is a part of Quarvel project\n"
                         "Version: 9.9.9.test\nUsage: /x/mod\n"));
  EXPECT_EQ(std::string::npos, out.find("Error"));
  EXPECT_EQ(std::vector<std::string>{"usage_custom"}, module.calls);
}

// write() stores the JSON in resources.json inside the fixture's directory and returns its path.
// Each call overwrites the same file.
class ResourceListFile : public ::testing::Test {
 protected:
  // Each case has a folder of its own (CTest runs the cases side by side),
  // removed with the fixture.
  std::string write(const std::string& json) {
    const std::string path = dir_ / "resources.json";
    qv_test::write_file(path, json);
    return path;
  }

  qv_test::TempDir dir_{"/tmp", "qv-resource-list-%%%%-%%%%"};
};

// The result holds the "path" member of each top-level element, in document order, so "b" comes
// before "a". Elements without "path" are skipped, and a "path" member at the top level is not
// read. An empty result still parses, but logs a record.
TEST_F(ResourceListFile, ReadsPathMembersInDocumentOrder) {
  struct Case {
    const char* json;
    std::vector<std::string> paths;
  };
  const Case kCases[] = {
      {R"({"b": {"path": "/one"}, "a": {"path": "/two", "x": "y"}})",
       {"/one", "/two"}},
      {R"([{"path": "/a b"}, {"other": "/no"}, {"path": "/c'd"}])",
       {"/a b", "/c'd"}},
      {R"({"path": "/top-level is not seen"})", {}},
      {R"([])", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    ResourceList list;
    qv_test::CaptureOutput capture;
    EXPECT_TRUE(list.parse_json_file(write(c.json)));
    EXPECT_EQ(c.paths, std::vector<std::string>(list.resources().begin(),
                                                list.resources().end()));
    if (c.paths.empty()) {
      EXPECT_NE(
          std::string::npos,
          capture.out.text().find("there is no any resource in json file"));
    }
  }
}

// A FIFO named by -B used to hold the option parser in open() for good, and
// a link to /dev/zero to be read until memory ran out.
TEST_F(ResourceListFile, ListThatIsNotARegularFileIsRefusedAtOnce) {
  // Writes the file first, then replaces it with each non-regular kind in turn.
  const std::string path = write("[]");
  for (const std::string& kind : qv_test::non_regular_kinds()) {
    SCOPED_TRACE(kind);
    qv_test::make_non_regular(kind, path);
    // result_within runs the lambda under kInputRefusalLimit. The lambda yields 0 only when
    // parsing failed and the "Can't read" record names this path.
    EXPECT_EQ(0, qv_test::result_within(qv_test::kInputRefusalLimit, [&] {
                ResourceList list;
                qv_test::CaptureOutput capture;
                const bool parsed = list.parse_json_file(path);
                return !parsed && qv_test::contains(
                                      capture.out.text(),
                                      "parse_json_file(const string&): json "
                                      "parser error: Can't read '" +
                                          path + "': ")
                           ? 0
                           : 1;
              }));
  }
}

// Unfinished JSON fails with a json parser error record. The list is then reloaded with
// "/data/vol" to test restrictions.
TEST_F(ResourceListFile, SyntaxErrorAndRestrictionAreFailures) {
  ResourceList list;
  {
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(list.parse_json_file(write("[{\"path\": ")));
    EXPECT_NE(std::string::npos,
              capture.out.text().find("bool ResourceList::parse_json_file("
                                      "const string&): json parser error: "));
  }
  ASSERT_TRUE(list.parse_json_file(write(R"([{"path": "/data/vol"}])")));
  qv_test::CaptureOutput capture;
  // Neither the parent "/data" nor "/data/volume", which only shares a string prefix, counts as
  // the listed resource.
  EXPECT_TRUE(list.check_local_restrictions({"/data", "/data/volume"}));
  EXPECT_FALSE(list.check_local_restrictions({"/x", "/data/vol"}));
  // Other spellings of the listed resource are the same restriction.
  EXPECT_FALSE(list.check_local_restrictions({"/data//vol/"}));
  EXPECT_FALSE(list.check_local_restrictions({"/data/./vol"}));
  EXPECT_NE(std::string::npos,
            capture.out.text().find(
                "Unable to backup this resource from ResourceList: /data/vol. "
                "Local restriction"));
}

// A restriction spelled as a link to a listed resource was let through.
TEST_F(ResourceListFile, RestrictionMeetsTheResourceThroughALink) {
  // A restriction given through a directory link, with a trailing slash, meets the listed real
  // directory, and the record names the real path. A path that does not exist meets nothing.
  const std::string real = dir_ / "real";
  const std::string link = dir_ / "link";
  ASSERT_TRUE(boost::filesystem::create_directory(real));
  boost::filesystem::create_directory_symlink(real, link);
  ResourceList list;
  ASSERT_TRUE(list.parse_json_file(
      write("[{\"path\": \"/x\"}, {\"path\": \"" + real + "\"}]")));
  qv_test::CaptureOutput capture;
  EXPECT_FALSE(list.check_local_restrictions({"/y", link + "/"}));
  EXPECT_NE(std::string::npos, capture.out.text().find("ResourceList: " + real +
                                                       ". Local restriction"))
      << capture.out.text();
  EXPECT_TRUE(list.check_local_restrictions({"/y", dir_ / "missing"}));
}

TEST_F(ResourceListFile, RestrictionNamesTheResourceItMeetsFirst) {
  // The refusal names the resource of the first matching restriction, as
  // the list spells it, and the first of two spellings in list order.
  ResourceList list;
  // The list holds "/a/" and "/a" as two spellings of one directory.
  ASSERT_TRUE(list.parse_json_file(write(
      R"([{"path": "/a/"}, {"path": "/b"}, {"path": "/a"}, {"path": "/c"}])")));
  struct Case {
    std::vector<std::string> restrictions;
    const char* named;  // nullptr: allowed
  };
  // "/c" is named even though "/a" comes earlier in the list, because "/c" is the first
  // restriction that matches. "/a//" matches both spellings and names "/a/", the first in the
  // list. "/b/." names "/b". A child, the root and an empty string match nothing.
  const Case kCases[] = {
      {{"/x", "/c", "/a"}, "/c"},
      {{"/a//", "/b"}, "/a/"},
      {{"/b/.", "/a"}, "/b"},
      {{"/x", "/a/b", "/", ""}, nullptr},
  };
  for (const Case& c : kCases) {
    // The first restriction serves as the trace label for each case.
    SCOPED_TRACE(c.restrictions.front());
    qv_test::CaptureOutput capture;
    EXPECT_EQ(c.named == nullptr,
              list.check_local_restrictions(c.restrictions));
    const std::string text = capture.out.text();
    if (c.named == nullptr) {
      EXPECT_EQ(std::string::npos, text.find("Unable to backup")) << text;
      continue;
    }
    EXPECT_NE(std::string::npos, text.find(std::string("ResourceList: ") +
                                           c.named + ". Local restriction"))
        << text;
  }
}

}  // namespace
