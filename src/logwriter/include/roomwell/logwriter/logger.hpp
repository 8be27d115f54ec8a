#pragma once
// Placeholder contract; the log writer library replaces this file.
#include <memory>
namespace roomwell::logwriter {
class Logger;
}
