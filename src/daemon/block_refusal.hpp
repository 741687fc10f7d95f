#pragma once
// Moved to the decision pipeline; kept so that code naming the old place still builds.
#include "pipeline/block_refusal.hpp"
