#pragma once
// Forced into every source of the Windows build: a path made from a
// std::string or std::string_view outside utf8_path.h fails to compile
// there, since MinGW's library would read that text in the ANSI code page.
// Character pointers stay allowed (libraries' headers make paths of them);
// ours hold plain ASCII.

#include <filesystem>
#include <string>
#include <string_view>

template <>
std::filesystem::path::path(const std::string&, std::filesystem::path::format) = delete;
template <>
std::filesystem::path::path(const std::string_view&, std::filesystem::path::format) = delete;
