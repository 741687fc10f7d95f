/*
 * Maps action text to its actuation kind; any unrecognised text, even empty or "Log", blocks.
 */
#include "engine/decision.hpp"

namespace quellis {

ActionKind action_kind(std::string_view action) {
  if (action == "log") return ActionKind::Log;
  if (action == "alert") return ActionKind::Alert;
  return ActionKind::Block;
}

}  // namespace quellis
