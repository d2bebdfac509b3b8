// A stand-in "claude" program for adapter tests: prints a version for "--version", else plays
// the scenario file named by FAKE_CLAUDE_SCENARIO and records what it was given in FAKE_CLAUDE_RECORD.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Writes dir/claude (python3). Scenario: one JSON step per line —
//   {"out": value}        print the value as one JSON line (in strings "$SID" is the session id
//                         given, "$U0", "$U1", ... the "uuid" of the first, second, ... input line)
//   {"raw": "text"}       print the text as a line
//   {"paced": value, "count": n, "per_second": r}
//                         print the value as a JSON line n times, r a second, on a fixed schedule
//   {"flood": n}          print n bytes (a multiple of 65,536) without a line end
//   {"err": "text"}       write the text to standard error
//   {"until": "text"}     read input lines until one holds the text
//   {"eof": true}         read input until its end
//   {"exit": n}           exit with status n
//   {"ignore_term": true} ignore SIGTERM
//   {"grandchild": path}  start "sleep 1000" in the group and write its pid to the path
//   {"setsid": "n"}       start "sleep n" in a session of its own
//   {"pid": path}         write its own pid to the path
//   {"touch": path}       create an empty file
//   {"wait_file": path}   wait until the file exists
//   {"hang": true}        sleep until killed
// After the last step the program reads to the end of its input and exits 0. Records: args (one
// per line), cwd, input (every line read).
std::filesystem::path write_fake_claude(const std::filesystem::path& dir);

// The folder Claude Code keeps the transcripts of `workdir` in below its configuration folder:
// "projects/" and the folder with every character but ASCII letters and digits written "-".
std::filesystem::path claude_transcript_dir(const std::filesystem::path& config, const std::filesystem::path& workdir);

// The lines of a file; none when it is missing.
std::vector<std::string> read_lines(const std::filesystem::path& file);

}  // namespace testing_support
