// The update manifest: its reading, the versions it compares and the
// package it names. Pure rules on text, with nothing fetched: what comes
// from the update server is read here, and checked, before anything acts on
// it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace update {

constexpr std::string_view kThisTarget = "x86_64-unknown-linux-gnu";
constexpr size_t kMaxNotes = 400;  // characters

struct PackageFile {
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::map<std::string, PackageFile> packages;
};

struct UpdateStatus {
  std::string current;
  std::string latest;
  bool available = false;
  std::string notes;
};
json::Ordered to_json(const UpdateStatus& status);

// The manifest's JSON; "更新清单格式无效" when it is not one.
kelsa::Result<Manifest> parse_manifest(std::string_view text);
// The manifest as the update server sent it: UTF-8, its JSON, notes of at
// most kMaxNotes characters and a readable version; an error with the
// page's text otherwise.
kelsa::Result<Manifest> read_manifest(std::string_view body);

std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text);
// Available when the manifest's version is newer than `installed` (this
// build's version when not given).
UpdateStatus status_from(const Manifest& manifest);
UpdateStatus status_from(const Manifest& manifest, std::string_view installed);
// Whether `version` is newer than `than`; an unreadable one never is.
bool newer_version(std::string_view version, std::string_view than);
// "版本号无效", "这个系统没有对应的安装包".
kelsa::Result<std::string> package_name(std::string_view version, std::string_view target);
// "清单里的校验值无效".
kelsa::Result<std::array<uint8_t, 32>> decode_sha256(std::string_view text);
// Compares every byte, whatever differs first.
bool digest_matches(std::span<const uint8_t> digest, const std::array<uint8_t, 32>& expected);

}  // namespace update
