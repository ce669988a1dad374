#include "evidence/audit.h"
