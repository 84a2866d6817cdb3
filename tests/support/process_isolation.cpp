// Built into every test executable: the whole process runs with per-user data and config
// folders and a working directory of its own, made before main() and removed at exit. Nothing a
// suite stores (servers known to speak TLS, logins allowed in the clear, filter rules, settings
// files) reaches the user's own folders, a later run, or a suite running beside it; a suite's
// own IsolatedEnvironment nests inside this one.

#include "support/test_env.h"

namespace {

const larkspan_test::IsolatedEnvironment process_environment;

}  // namespace
