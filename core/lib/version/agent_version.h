#pragma once

// The agent's own version: sent in the envelope of every server request,
// stored with every snapshot record, and compared with the server's build when
// log types are translated for older servers. One place, so they never differ.
namespace vanenvk {

constexpr int kAgentVersionMajor = 2;
constexpr int kAgentVersionMinor = 6;
constexpr int kAgentVersionMini = 2;
constexpr const char kAgentVersionBuild[] = "3081";

} // namespace vanenvk
