// Conflict copies as the engine writes them: inside agent, hook and workflow directories the
// copy's name ends in a suffix that keeps it inert; and choosing a copy path that is free.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conflict/conflict_copy.h"

namespace sync_engine {

std::expected<std::string, conflict::ProjectPathError> conflict_copy(std::string_view path, conflict::CopySide side,
                                                                     const conflict::CopyStamp& stamp,
                                                                     std::uint32_t number);

// The first of the numbers `from` to 99 whose cloud copy path is valid and not `taken`.
std::optional<std::string> pick_copy_path(std::string_view path, const conflict::CopyStamp& stamp,
                                          const std::function<bool(const std::string&)>& taken,
                                          std::uint32_t from = 1);

}  // namespace sync_engine
