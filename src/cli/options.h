// The options struct of each command: one field per flag, plus the positional arguments and
// the names of the flags given where the behaviour needs them. Visible so that a test can
// register a command with a recording run function and read what the parser filled in.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cli/command.h"

namespace kestal::cli {

struct DeployOptions {
  std::vector<std::string> args;
  bool list = false;
  bool no_card_update = false;
  StringList card_path;

  bool operator==(const DeployOptions&) const = default;
};

struct DevOptions {
  int port = 4242;

  bool operator==(const DevOptions&) const = default;
};

struct InitOptions {
  std::vector<std::string> args;
  bool yes = false;
  std::string language;
  std::string mode;
  std::string type;  // deprecated spelling of mode
  StringList agent;
  std::string kestal_base_url;
  std::string backend_url;
  std::set<std::string> changed;

  bool operator==(const InitOptions&) const = default;
};

// Invite send and revoke: the agent, and the invitee by email or by organization.
struct InviteTargetOptions {
  std::vector<std::string> args;
  std::string email;
  std::string org;

  bool operator==(const InviteTargetOptions&) const = default;
};
using InviteSendOptions = InviteTargetOptions;
using InviteRevokeOptions = InviteTargetOptions;

struct LoginOptions {
  std::vector<std::string> args;
  std::string api_key;
  bool api_key_stdin = false;
  bool write_env = false;
  bool no_write_env = false;
  std::string provider = "kestal";
  std::string dir;
  std::set<std::string> changed;

  bool operator==(const LoginOptions&) const = default;
};

struct PublishOptions {
  std::vector<std::string> args;
  std::string api_key;
  bool api_key_stdin = false;
  std::string listing;
  std::string billing_mode;
  std::string price;
  std::string price_per_task;
  std::string price_per_minute;
  int free_units = 0;
  int free_tasks = 0;
  int free_minutes = 0;
  bool accept_terms = false;
  std::string org_name;
  std::set<std::string> changed;

  bool operator==(const PublishOptions&) const = default;
};

// Commands whose only input is their positional arguments.
struct PositionalOptions {
  std::vector<std::string> args;

  bool operator==(const PositionalOptions&) const = default;
};
using CheckOptions = PositionalOptions;
using DashboardOptions = PositionalOptions;
using InviteListOptions = PositionalOptions;
using InviteAcceptOptions = PositionalOptions;
using InviteGrantsOptions = PositionalOptions;
using ProfileListOptions = PositionalOptions;
using ProfileUseOptions = PositionalOptions;
using ProfileRenameOptions = PositionalOptions;
using ProfileRemoveOptions = PositionalOptions;

// Commands that take neither flags nor arguments they read.
struct NoOptions {
  bool operator==(const NoOptions&) const = default;
};
using RunOptions = NoOptions;
using UpgradeOptions = NoOptions;
using VersionOptions = NoOptions;

struct LogoutOptions {
  std::string provider = "kestal";

  bool operator==(const LogoutOptions&) const = default;
};

struct RegisterOptions {
  std::vector<std::string> args;
  std::string api_key;
  bool api_key_stdin = false;
  std::string org_name;
  std::set<std::string> changed;

  bool operator==(const RegisterOptions&) const = default;
};

struct WhoamiOptions {
  bool json = false;

  bool operator==(const WhoamiOptions&) const = default;
};

}  // namespace kestal::cli
