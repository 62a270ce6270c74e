#!/usr/bin/env bash
# Format and lint check: clang-format over every tracked C++ file (a dry run
# that fails on any difference from .clang-format) and clang-tidy with the
# project's .clang-tidy over the sources in src/, every finding an error.
# Usage: scripts/check.sh [build dir]   (default: build; configured when it
# has no compile_commands.json yet).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build}
jobs=$(nproc)

echo "== recursive removal"
# Trees are removed only by src/common/qv_remove_tree.{h,cpp}, which refuses
# what the run did not make and never crosses a mount: any other recursive
# removal in src/ fails the check.
if grep -rnE --include='*.cpp' --include='*.h' \
  --exclude='qv_remove_tree.cpp' --exclude='qv_remove_tree.h' \
  -e '(^|[^A-Za-z0-9_])remove_all[[:space:]]*\(' \
  -e '(^|[^A-Za-z0-9_])nftw(64)?[[:space:]]*\(' \
  -e '(^|[^A-Za-z0-9_])rm[[:space:]]+(-[A-Za-z]*[rR]|--recursive)' src; then
  echo "check: recursive removal outside src/common/qv_remove_tree (use quarvel::remove_tree)" >&2
  exit 1
fi

echo "== writes of configuration and XML files"
# Configuration and XML files are saved only by quarvel::replace_file
# (src/common/qv_file_replace.cpp): whole or not at all, keeping the file's
# owner, mode and links, never through a link planted at the file's place.
# Any other statement in src/ that opens a file for writing (a std::ofstream
# or std::fstream, fopen with "w", "a" or "+", open, openat or creat with a
# write flag, libxml2's savers to a file name) fails the check when it names
# a configuration or XML path, or stands in a source file about them (its
# name says config, xml or template).  The log, lock, list and signature
# files the program writes are neither, and their writes stay allowed.
if ! git ls-files -z 'src/*.cpp' 'src/*.h' | xargs -0 perl -0777 -ne '
    my $file = $ARGV;
    next if $file =~ m{(^|/)qv_file_replace\.cpp$};
    my $text = $_;
    # Comments and preprocessor lines go; line breaks stay for the numbers.
    $text =~ s{/\*.*?\*/}{ (my $c = $&) =~ tr/\n//cd; $c }gse;
    $text =~ s{//[^\n]*}{}g;
    $text =~ s{^[ \t]*#[^\n]*}{}mg;
    my $about = $file =~ m{[^/]*(conf|xml|template)[^/]*$}i;
    while ($text =~ /\s*([^;{}]*)[;{}]/g) {
      my ($statement, $start) = ($1, $-[1]);
      my $writes =
          $statement =~ /\b(?:w?ofstream|w?fstream)\b/
       || $statement =~ /\bf(?:re)?open(?:64)?\s*\(.*,\s*"[^"]*[wa+][^"]*"\s*\)/s
       || ($statement =~ /\b(?:open|openat|open64|openat64)\s*\(/
           && $statement =~ /\bO_(?:WRONLY|RDWR|CREAT|TRUNC|APPEND)\b/)
       || $statement =~ /\bcreat(?:64)?\s*\(/
       || $statement =~ /\bxmlSave(?:Format)?File(?:Enc)?\s*\(|\bxmlSaveToFilename\s*\(/;
      next unless $writes;
      next unless $about || $statement =~ /conf|xml|\.cfg\b|\/etc\//i;
      my $line = 1 + (substr($text, 0, $start) =~ tr/\n//);
      (my $shown = $statement) =~ s/\s+/ /g;
      $shown =~ s/^ //;
      print "$file:$line: $shown\n";
      $found = 1;
    }
    END { exit($found ? 1 : 0) }
  '; then
  echo "check: a configuration or XML file written outside src/common/qv_file_replace.cpp (use quarvel::replace_file)" >&2
  exit 1
fi

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' |
  xargs -0 clang-format --dry-run --Werror

echo "== clang-tidy"
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake -S . -B "$build" -DQV_BUILD_TESTS=ON -DQV_WERROR=ON >/dev/null
fi
# The compile commands may carry GCC-only warning flags that clang does not
# know; those must not count as findings.
git ls-files -z 'src/*.cpp' |
  xargs -0 -n 4 -P "$jobs" clang-tidy --quiet -p "$build" \
    --warnings-as-errors='*' --extra-arg=-Wno-unknown-warning-option
echo "check: clean"
