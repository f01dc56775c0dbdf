#pragma once

// Small checks the model's files share: user text as the service counts it,
// and what kind of failure an error is.

#include <cstddef>
#include <exception>
#include <string>

#include "TivaneKit/error.h"

namespace tivane::kit::model_detail {

std::string trimmed(const std::string& s);
// Code points of UTF-8 text; a stray byte counts as one.
size_t characters(const std::string& s);
std::string firstCharacters(const std::string& s, size_t limit);
size_t utf16Length(const std::string& s);
bool hasControl(const std::string& s);
// The service or the way to it failed, not the request.
bool serverTrouble(const TivaneError& e);
bool isApi401(const TivaneError& e);
// The task was cancelled, or the operation was.
bool isCancellation(std::exception_ptr e);

}  // namespace tivane::kit::model_detail
