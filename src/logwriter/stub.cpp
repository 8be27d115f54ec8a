#include "roomwell/logwriter/logger.hpp"
