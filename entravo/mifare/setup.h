// Reader set-up helpers that tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The ports a scan tries: those listed (mifare_scan_ports), else the existing
// /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*.
std::vector<std::string> scan_candidates(const std::optional<std::vector<std::string>> &listed);
