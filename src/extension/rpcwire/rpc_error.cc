#include "extension/rpcwire/rpc_error.h"
