#pragma once

#include <string_view>

namespace korrin::transport::internet::hysteria::congestion::common {

// A debug switch from the environment: "1", "t", "T", "TRUE", "true" or
// "True" turn it on, anything else (or nothing) leaves it off.
bool DebugSwitch(const char* variable);

// One line "[<who>] [HH:MM:SS] <message>" on standard output, in one write.
void DebugLine(std::string_view who, std::string_view message);

// A controller's internal fault: logged as an error, never fatal, so that one
// confused connection cannot end the process.
void ReportFault(std::string_view message);

}  // namespace korrin::transport::internet::hysteria::congestion::common
