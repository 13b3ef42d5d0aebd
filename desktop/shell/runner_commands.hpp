#pragma once
// The runner_ app commands as the pages call them: arguments read from the
// call, the body run on a worker thread (it may wait on the relay), the
// answer sent back through the call's responder.
namespace kestrove::desktop::framework {
class App;
struct Invocation;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

/// Runs call when it names a runner command built here; false otherwise.
/// Main thread; never waits on the link.
bool invoke_runner_command(framework::App& app, framework::Invocation& call);

}  // namespace kestrove::desktop
