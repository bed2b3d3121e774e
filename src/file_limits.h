// Size bounds of the files the CLI reads, one per kind of file. A file past its bound is
// refused before it is read: a hostile or mistaken file must not stall every command.
#pragma once

#include <cstdint>

namespace kestal::file_limits {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

/// agent-card.json: the largest real cards are tens of KiB.
inline constexpr std::uint64_t kAgentCard = 4 * kMiB;
/// contexts.json and credentials.json: a few hundred bytes per profile or partner.
inline constexpr std::uint64_t kStore = 4 * kMiB;
/// A project's .env, read at the start of every command.
inline constexpr std::uint64_t kEnvFile = 1 * kMiB;
/// A deploy plugin manifest, read at the start of every command.
inline constexpr std::uint64_t kPluginManifest = 1 * kMiB;
/// What a manifest's aliases may expand to: the bytes of its scalars, and its nodes.
inline constexpr std::uint64_t kPluginManifestExpanded = 4 * kMiB;
inline constexpr std::uint64_t kPluginManifestNodes = 100'000;
/// kestal.config.json.
inline constexpr std::uint64_t kProjectConfig = 1 * kMiB;
/// Caches the CLI writes itself (the remote configuration, the update check).
inline constexpr std::uint64_t kCache = 1 * kMiB;
/// The dev server's web/index.html, searched for the dev script.
inline constexpr std::uint64_t kWebPage = 16 * kMiB;

}  // namespace kestal::file_limits
