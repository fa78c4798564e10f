/*
 * Turns command-line arguments into changes to a YAML configuration section. The section is
 * flattened to dotted keys, each key that doesn't hold a sequence becomes a CLI11 option whose
 * kind is read off its current value, and after parsing the texts that were given are converted to
 * that kind and handed to override_config. Bad options and bad values both leave as
 * CommandLineError.
 */
#include "morv/util/config_cli.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "morv/util/config.hpp"

namespace morv {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

enum class ValueKind { BOOL, INTEGER, NUMBER, TEXT };

// The type a plain scalar reads as; quoted scalars are always text.
ValueKind kind_of(const YAML::Node& v) {
  // yaml-cpp tags a quoted scalar with "!", so "8444" in quotes stays text. Nulls and maps are not
  // scalars and count as text too.
  if (!v.IsScalar() || v.Tag() == "!") return ValueKind::TEXT;
  long long i;
  // Integers are tried before floats because 8 would also decode as a float; 0.5 fails here and
  // goes on to NUMBER.
  if (YAML::convert<long long>::decode(v, i)) return ValueKind::INTEGER;
  double d;
  if (YAML::convert<double>::decode(v, d)) return ValueKind::NUMBER;
  bool b;
  if (YAML::convert<bool>::decode(v, b)) return ValueKind::BOOL;
  return ValueKind::TEXT;
}

YAML::Node typed_value(const std::string& option, ValueKind kind, const std::string& text) {
  switch (kind) {
    case ValueKind::BOOL:
      return YAML::Node(str2bool(text));
    case ValueKind::INTEGER: {
      YAML::Node n(text);
      long long v;
      if (!YAML::convert<long long>::decode(n, v))
        throw CommandLineError(fmt::format("argument --{}: invalid int value: '{}'", option, text));
      return YAML::Node(v);
    }
    case ValueKind::NUMBER: {
      YAML::Node n(text);
      double v;
      if (!YAML::convert<double>::decode(n, v))
        throw CommandLineError(
            fmt::format("argument --{}: invalid float value: '{}'", option, text));
      return YAML::Node(v);
    }
    case ValueKind::TEXT:
      break;
  }
  YAML::Node n(text);
  n.SetTag("!");  // given as text, kept as text when saved
  return n;
}

}  // namespace

bool str2bool(std::string_view text) {
  const std::string v = lower(text);
  if (v == "yes" || v == "true" || v == "t" || v == "y" || v == "1") return true;
  if (v == "no" || v == "false" || v == "f" || v == "n" || v == "0") return false;
  throw CommandLineError("Boolean value expected.");
}

YAML::Node apply_config_cli(const YAML::Node& section, const std::vector<std::string>& args) {
  const auto flat = flatten_properties(section);
  CLI::App app("Overrides of the configuration section");
  app.allow_extras(false);
  struct Option {
    ValueKind kind;
    std::optional<std::string> given;
  };
  std::map<std::string, Option> options;
  for (const auto& [key, value] : flat) {
    // A list gets no option, so naming its key on the command line is rejected as an unknown
    // option.
    if (value.IsSequence()) continue;
    options.emplace(key, Option{kind_of(value), std::nullopt});
  }
  // CLI11 keeps a reference to each opt.given and fills it during parse, so the map must stay
  // alive and its entries in place until then.
  for (auto& [key, opt] : options) app.add_option("--" + key, opt.given);

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 parses from the back
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it must be caught first or --help would be reported
    // as an error.
    std::cout << app.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    throw CommandLineError(e.what());
  }

  std::map<std::string, YAML::Node> overrides;
  for (const auto& [key, opt] : options)
    if (opt.given) overrides.emplace(key, typed_value(key, opt.kind, *opt.given));
  return override_config(section, overrides);
}

YAML::Node load_config_cli(const std::filesystem::path& root, const std::filesystem::path& filename,
                           std::string_view section, const std::vector<std::string>& args,
                           bool fill_missing_services) {
  YAML::Node s = load_config(root, filename, section, true, fill_missing_services);
  return apply_config_cli(s, args);
}

}  // namespace morv
