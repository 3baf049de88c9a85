// The page's command wrappers and the dispatcher's commands name the same set, read from the
// page's source: a command the page cannot call, or a wrapper that calls nothing, is caught here.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "vostel/app_core/dispatcher.hpp"

namespace vostel::app_core::testing {
namespace {

// Dispatcher commands the page has no wrapper for, each with the reason.
const std::set<std::string> served_without_wrapper{
    // The page answers a trust question through `verificar` (with `recordar`), and the connection
    // looks the stored fingerprint up itself: these two are the store's direct doors.
    "confiar",
    "decidir_confianza",
    // The page offers no way to forget a saved device yet.
    "olvidar_device",
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names passed as a literal to `invokeCommand` or to a local helper whose first parameter is the
// command's name (`function fire(name: string, ...)`, `const fire = (name: string, ...) =>`).
std::set<std::string> page_command_names(const std::string& source) {
  std::set<std::string> callers{"invokeCommand"};
  const std::regex helper(
      R"((?:function\s+(\w+)|(?:const|let)\s+(\w+)\s*=\s*(?:async\s+)?)\s*(?:<[^>]*>)?\s*\(\s*name\s*:\s*string)");
  for (std::sregex_iterator it(source.begin(), source.end(), helper), end; it != end; ++it)
    callers.insert((*it)[1].matched ? (*it)[1] : (*it)[2]);

  std::set<std::string> names;
  // A type argument between the callee and its call (`read<DeviceRow[]>(`) holds no parenthesis.
  const std::regex call(R"((\w+)\s*(?:<[^()]*>)?\s*\(\s*['"]([A-Za-z0-9_]+)['"])");
  for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it)
    if (callers.contains((*it)[1])) names.insert((*it)[2]);
  return names;
}

TEST(PageWrappers, ParsingFindsDirectAndHelperCalls) {
  const std::string source = R"(
function fire(name: string, args: Record<string, unknown> = {}): Promise<void> { return invokeCommand(name, args); }
async function read<T>(name: string, args: Record<string, unknown>, outside: T): Promise<T> { return outside; }
const write = async (name: string, args: Record<string, unknown>) => invokeCommand(name, args);
export const api = {
  a: () => fire('uno', { equipo }),
  b: () => read<{ x?: string | null } | null>('dos', {}, null),
  c: () => invokeCommand<null>("tres", {}),
  d: () => other('no_es_orden'),
  e: () => fire(name),
  f: () => write('cuatro', {}),
};)";
  EXPECT_EQ(page_command_names(source), (std::set<std::string>{"uno", "dos", "tres", "cuatro"}));
}

TEST(PageWrappers, EveryDispatcherCommandHasAWrapperAndEveryWrapperACommand) {
  const std::string source = read_text(VOSTEL_PAGE_COMMANDS_TS);
  ASSERT_FALSE(source.empty()) << "cannot read " << VOSTEL_PAGE_COMMANDS_TS;
  const std::set<std::string> page = page_command_names(source);
  std::set<std::string> dispatched;
  for (auto name : command_names()) dispatched.insert(std::string(name));

  for (const auto& name : dispatched) {
    if (served_without_wrapper.contains(name)) continue;
    EXPECT_TRUE(page.contains(name)) << "`" << name << "` has no wrapper in " << VOSTEL_PAGE_COMMANDS_TS;
  }
  for (const auto& name : page) EXPECT_TRUE(dispatched.contains(name)) << "the page calls `" << name << "`, which nothing dispatches";
  // A stale exception would hide the next command that loses its wrapper.
  for (const auto& name : served_without_wrapper) {
    EXPECT_TRUE(dispatched.contains(name)) << "`" << name << "` is no longer dispatched";
    EXPECT_FALSE(page.contains(name)) << "`" << name << "` has a wrapper now";
  }
}

}  // namespace
}  // namespace vostel::app_core::testing
