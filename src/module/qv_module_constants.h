// Exit codes and the line prefixes the parent process reads on standard
// output.  Shared by the code and the tests.
#pragma once

#include "common/qv_paths.h"

namespace quarvel::module {

// Process exit codes of one module run.
namespace exit_code {
inline constexpr unsigned kSuccess = 0;
inline constexpr unsigned kNoOperation =
    1;                                     // also: configuration upgrade failed
inline constexpr unsigned kNotLoaded = 2;  // config, lock, resource, state file
inline constexpr unsigned kBackupTypeNotSupported = 3;
inline constexpr unsigned kNoTmpDirectory = 4;
inline constexpr unsigned kNoArchiveName = 5;
inline constexpr unsigned kBackupFailed = 6;
inline constexpr unsigned kRestoreFailed = 7;
inline constexpr unsigned kLocalRestriction = 11;
inline constexpr unsigned kClientDefinedStorageFailed = 12;
inline constexpr unsigned kException = 13;
inline constexpr unsigned kWrongOptions = 14;
inline constexpr unsigned kDedupNotSupported = 15;
inline constexpr unsigned kArchivingNotSupported = 16;
inline constexpr unsigned kTerminated = 17;
inline constexpr unsigned kDefect = 100;
}  // namespace exit_code

// Beginnings of the lines written for the parent process.
namespace line {
inline constexpr char kModulePid[] = "MODULE PID:";
inline constexpr char kQvfdPid[] = "QVFD PID: ";
inline constexpr char kPacked[] = "Packed: ";
inline constexpr char kUnpacked[] = "Unpacked: ";
inline constexpr char kTransferred[] = "Transferred: ";
inline constexpr char kClientDefinedStorage[] = "CLIENT DEFINED STORAGE:";
inline constexpr char kMainArchive[] = "MAIN ARCHIVE FILENAME:";
inline constexpr char kMainSnapshot[] = "MAIN SNAPSHOT FILENAME:";
inline constexpr char kMainArchiveSign[] = "MAIN ARCHIVE SIGN FILENAME:";
inline constexpr char kFileListingStart[] = "FILE LISTING START:";
inline constexpr char kFileListingEnd[] = "FILE LISTING END";
inline constexpr char kVerificationResult[] = "VERIFICATION RESULT:";
}  // namespace line

// The fixed paths live in common/qv_paths.h; the framework's code names them
// quarvel::module::path::k... as before.
namespace path = ::quarvel::path;

}  // namespace quarvel::module
