// ulc's help pages: the main one (every row of the command table), and one for each command
// and each action, built from its row beside CLI11's list of its options.
#pragma once

#include <memory>
#include <string>

namespace CLI {
class App;
class FormatterBase;
}  // namespace CLI

namespace ulc_tool {

// "usage: ulc COMMAND [options]", a line a command, the global options.
std::string main_help();
// The formatter that gives the whole app its pages: main_help() at the top, a command's or an
// action's page below it.
std::shared_ptr<CLI::FormatterBase> help_formatter();

}  // namespace ulc_tool
