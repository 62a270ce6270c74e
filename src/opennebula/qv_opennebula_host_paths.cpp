// Resolving disk paths on this machine or, through ssh, on a hypervisor host.
#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_remote_shell.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_host.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_values.h"
#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

namespace {
// Fixed text that opens each error record written by read_file_link, so its records read alike in
// the log.
const char kReadLinkPretty[] =
    "int qv_opennebula_common::read_file_link(const string&, "
    "std::__cxx11::string&, const string&, bool)";
}  // namespace

// The empty name counts as local before names_this_host is asked, so callers pass "" for this
// machine, as the signature code does when it resolves an image source.
bool is_local_host(const std::string& host) {
  return host.empty() || quarvel::remote::names_this_host(host);
}

std::string quiet_ssh_command(const std::string& host,
                              const std::string& remote_command) {
  // The last argument of ssh_prefix is what selects the quiet form; ssh_command differs from this
  // only there.
  return quarvel::remote::ssh_prefix("ssh", "root", host,
                                     quarvel::remote::Login::kAt, true) +
         remote_command;
}

std::string ssh_command(const std::string& host,
                        const std::string& remote_command) {
  return quarvel::remote::ssh_prefix("ssh", "root", host,
                                     quarvel::remote::Login::kAt, false) +
         remote_command;
}

// Puts in `out` where `path` leads and returns 0, or 1 after an Error record. Locally only a
// symlink is resolved, to an absolute path through boost canonical; on a remote host readlink runs
// there, with -f when `follow` is set.
int read_file_link(const std::string& path, std::string& out,
                   const std::string& host, bool follow) {
  if (is_local_host(host)) {
    try {
      // A path that is no symlink leaves `out` as the caller gave it, and the empty-result rule
      // below then turns an empty `out` into `path`.
      if (boost::filesystem::is_symlink(path)) {
        out = boost::filesystem::canonical(path,
                                           boost::filesystem::current_path())
                  .string();
        // A result that names nothing on disk is refused rather than passed on as the image's
        // path.
        if (!boost::filesystem::exists(out)) {
          QvLogStream(QvLogLvl::Error)
              << kReadLinkPretty
              << ": can't find file: " << quarvel::outside_tail(out)
              << std::endl;
          return 1;
        }
      }
    } catch (const boost::filesystem::filesystem_error& e) {
      QvLogStream(QvLogLvl::Error)
          << kReadLinkPretty << ": boost::filesystem error" << e.what()
          << std::endl;
      return 1;
    }
  } else {
    // The path goes through remote_value_word because ssh joins the words into one remote command
    // line that the remote shell reads again.
    const std::string cmd = quiet_ssh_command(
        host, std::string(tools::kReadlink) + " " + (follow ? "-f " : "") +
                  quarvel::remote::remote_value_word(path));
    std::string output;
    if (qv_utils_common::execute_command(cmd, output) != 0) {
      QvLogStream(QvLogLvl::Error)
          << kReadLinkPretty << ": can't run readlink for " << path
          << std::endl;
      return 1;
    }
    // readlink ends its answer with a newline, which would otherwise become part of the path.
    out = without_newlines(output);
  }
  // No answer means `path` itself: a local plain file with an empty `out` comes back as `path`,
  // and no Info record follows because nothing changed.
  if (out.empty()) out = path;
  if (out != path) {
    QvLogStream(QvLogLvl::Info) << "The path: '" << path << "' is a link to "
                                << quarvel::outside_tail(out) << std::endl;
  }
  return 0;
}

}  // namespace qv_opennebula_common
