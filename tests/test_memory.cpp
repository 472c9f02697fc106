// (placeholder until this module's tests land)
#include "cache_test.h"
