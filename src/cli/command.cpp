// Command records.
#include "cli/command.h"

namespace kestal::cli {

// Derives command names from the use line and builds the tree that owns the commands. For "check
// [path]" the name is "check"; without a space, find gives npos and substr keeps the whole text.
std::string Command::Name() const {
  const auto sp = info.use.find(' ');
  return info.use.substr(0, sp);
}

std::string Command::Path() const {
  return parent == nullptr ? Name() : parent->Path() + " " + Name();
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : children) {
    if (c->Name() == name) {
      return c.get();
    }
  }
  return nullptr;
}

CommandTree::CommandTree() : root_(std::make_unique<Command>()) {}

Command& CommandTree::AddCommand(Command* parent, CommandInfo info) {
  Command* p = parent == nullptr ? root_.get() : parent;
  auto cmd = std::make_unique<Command>();
  cmd->info = std::move(info);
  cmd->parent = p;
  p->children.push_back(std::move(cmd));
  // cmd is empty after the move, so the reference comes from the stored pointer.
  return *p->children.back();
}

Command& CommandTree::AddParent(Command* parent, CommandInfo info) {
  return AddCommand(parent, std::move(info));
}

}  // namespace kestal::cli
