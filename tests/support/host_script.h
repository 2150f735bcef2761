// Runs cvhost (built beside the tests) on a command script and reads what it
// printed: the lines starting with "cvhost: ".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cvtest {

// The host program of this build.
std::filesystem::path HostProgram();

// Runs cvhost on a script file; env is put in front of the command line and
// options (default "--headless") before the script. The exit status goes to
// status when given. Standard error is dropped.
std::string RunHostFile(const std::filesystem::path& file, const std::string& env = "",
                        const std::string& options = "--headless", int* status = nullptr);
// Writes script into dir/script.cvs and runs it.
std::string RunHost(const std::filesystem::path& dir, const std::string& script, const std::string& env = "",
                    const std::string& options = "--headless");

// The output holds the line "cvhost: " + line.
bool HostSaid(const std::string& out, const std::string& line);
// Lines starting with "cvhost: " + each text come in this order.
bool HostSaidInOrder(const std::string& out, const std::vector<std::string>& starts);

}  // namespace cvtest
