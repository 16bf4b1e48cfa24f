/*
 * Turns the command line into an Options record and refuses bad values before the runner opens a
 * clip or loads the extension. parseOptions walks argv once and hands values to the checks below
 * it; checkConfigs parses the JSON and passes its members one by one to checkMember, which looks
 * them up in kConfigKeys. The first failure ends the parse with a one-line reason in the caller's
 * error string, so error is expected to be empty on entry. Accepted mode and configs values stay
 * as text, because the filter takes its properties as strings.
 */
#include "options.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace runner {

// The modes, keys and ranges listed here are repeated in checkMode and kConfigKeys, so a change to
// one has to be made in the others too.
const char kUsage[] =
    "usage: portrait_rhythm_runner [options] INPUT.y4m|- [OUTPUT.y4m|-]\n"
    "\n"
    "Plays the host for the portrait rhythm filter: loads the extension, creates \"portrait_rhythm\",\n"
    "sets \"configs\" and then \"mode\", and pushes every frame of an 8-bit 4:2:0 Y4M clip through it.\n"
    "The host clock follows the clip (frame k at start + k * 1000 / fps ms).\n"
    "\n"
    "options:\n"
    "  --input PATH      input clip ('-' = standard input)\n"
    "  --output PATH     output clip ('-' = standard output; default: no output)\n"
    "  --mode N          the \"mode\" property, an integer 0 to 8 (default: not set, frames pass through)\n"
    "  --configs JSON    the \"configs\" property, a JSON object (see below); @FILE reads it from FILE\n"
    "  --trace FILE.csv  one row per frame: time, mode, crop window, pulse, detector box, smoothed\n"
    "                    centre, quality flags, cost in microseconds\n"
    "  --draw-boxes      draw the detector's first box and the smoothed face centre on the output\n"
    "  --rotation R      present frames with rotation 0, 90, 180 or 270 (default 0)\n"
    "  --start-ms N      host clock of the first frame, non-zero (default 1000)\n"
    "  --frames N        process at most N frames\n"
    "  --slow-frames L   make the listed frames (0-based, comma-separated) 40 ms slower, as on a busy\n"
    "                    device: the filter lowers its quality after each frame over its 30 ms budget\n"
    "  --library PATH    extension library to load (default: the one built with the runner)\n"
    "  --quiet           do not print the host's log lines\n"
    "  --help            this text\n"
    "\n"
    "modes:\n"
    "  0 off (frames pass through unchanged)   5 sideways sway\n"
    "  1 heartbeat zoom                        6 portrait framing (follows the face)\n"
    "  2 push and pull, pulses on the face     7 portrait follow (sideways with the face)\n"
    "  3 slow push-in and pull-back            8 keep the current keyframes running\n"
    "  4 vertical sway\n"
    "\n"
    "\"configs\" members (any letter case; absent members keep their values):\n"
    "  heart_scale1       1.08  mode 1: zoom of the first beat              0.1 to 10\n"
    "  heart_scale2       1.06  mode 1: zoom of the second beat             0.1 to 10\n"
    "  front_back_scale1  1.2   modes 2, 3: zoom of the push-in             0.1 to 10\n"
    "  front_back_scale2  1.5   modes 2, 3: zoom of the second push         0.1 to 10\n"
    "  lock_x_rate        0.5   modes 2, 6: face position across the window  0 to 1\n"
    "  lock_y_rate        0.35  modes 2, 6: face position down the window    0 to 1\n"
    "  small_faces        false modes 2, 6, 7: look again, closer, for faces  true or false\n"
    "                           small in the whole frame (a person far from the camera)\n"
    "  Scales of 1 to 2 look natural; below 1 the picture zooms out and its edges are repeated.\n"
    "\n"
    "example:\n"
    "  portrait_rhythm_runner --mode 1 --configs '{\"heart_scale1\": 1.3}' --trace t.csv in.y4m out.y4m\n"
    "\n"
    "A Y4M header without F is taken as 25 fps; interlaced clips are refused.\n";

namespace {

// Accepts plain decimal digits only. strtoll by itself would skip leading spaces and take a sign,
// so the first character is tested beforehand: " 5", "+5" and "-5" are all refused. On failure out
// keeps its old value and no reason is written; the caller words the message.
bool parseNumber(const char* text, long long lo, long long hi, long long& out) {
  if (!text || !*text || !(*text >= '0' && *text <= '9')) return false;
  // strtoll reports overflow only through errno and does not reset it on success, so a stale value
  // would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // A non-zero byte at end means trailing text, as in "40ms".
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Splits at commas and needs a number in every position. "3,5" yields "3", moves pos to 2, then
// takes "5" as the last item. An empty item, as in "3,,5" or after the comma of "3,", fails in
// parseNumber. Repeated numbers merge in the set, and numbers read before a bad item stay in it.
bool parseFrameList(const std::string& text, std::set<long long>& frames) {
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    long long n = 0;
    if (!parseNumber(item.c_str(), 0, 1LL << 40, n)) return false;
    frames.insert(n);
    if (comma == std::string::npos) return true;
    pos = comma + 1;
  }
  return false;
}

// Success is judged by error being empty at the end, so a message left in it by an earlier step
// would turn a good read into a failure.
bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
  constexpr size_t kLimit = 1 << 20;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot read the configs file '" + path + "': " + std::strerror(errno);
    return false;
  }
  text.clear();
  char buf[4096];
  // The size is tested before each append, so reading stops soon after the limit: text holds at
  // most 1 MiB plus one 4096-byte block, even for an endless source. A file of exactly 1 MiB is
  // accepted.
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kLimit) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart and must
  // be asked before fclose ends the stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) error = "cannot read the configs file '" + path + "'";
  if (!failed && text.size() > kLimit) error = "the configs file '" + path + "' is larger than 1 MiB";
  return error.empty();
}

// The filter's own ranges (both ends included): a value it would refuse is refused here first.
struct ConfigKey {
  const char* name;
  // Not consulted for boolean keys, which checkMember settles before its range test.
  double lo, hi;
  bool boolean;  // true or false instead of a number
};

// A key added here also has to go into the list of known names that checkMember spells out in its
// message.
const ConfigKey kConfigKeys[] = {
    {"lock_x_rate", 0.0, 1.0, false},        {"lock_y_rate", 0.0, 1.0, false},
    {"front_back_scale1", 0.1, 10.0, false}, {"front_back_scale2", 0.1, 10.0, false},
    {"heart_scale1", 0.1, 10.0, false},      {"heart_scale2", 0.1, 10.0, false},
    {"small_faces", 0.0, 0.0, true},
};

// Supplies the end of a "must be ..., not ..." message. Callers deal with numbers themselves
// before coming here.
const char* jsonTypeName(const cJSON* item) {
  if (cJSON_IsString(item)) return "a string";
  if (cJSON_IsBool(item)) return "a boolean";
  if (cJSON_IsNull(item)) return "null";
  if (cJSON_IsArray(item)) return "an array";
  if (cJSON_IsObject(item)) return "an object";
  return "not a number";
}

// %g drops trailing zeros, so a limit prints as 0.1 and not as 0.100000.
std::string formatNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Checks one member against its table row. seen is shared by the calls for one object and holds
// pointers into kConfigKeys, so spellings that differ only in case, such as "Heart_Scale1" and
// "heart_scale1", meet at the same pointer and count as a duplicate.
bool checkMember(const cJSON* member, std::vector<const ConfigKey*>& seen, std::string& error) {
  // A member without a name becomes "", which matches no row and is reported as unknown.
  const char* name = member->string ? member->string : "";
  const ConfigKey* key = nullptr;
  for (const ConfigKey& k : kConfigKeys)
    if (strcasecmp(k.name, name) == 0) key = &k;
  const std::string quoted = std::string("\"") + name + "\"";
  if (!key) {
    error = "--configs: unknown member " + quoted +
            " (known: lock_x_rate, lock_y_rate, front_back_scale1, front_back_scale2, heart_scale1, heart_scale2,"
            " small_faces)";
    return false;
  }
  for (const ConfigKey* s : seen) {
    if (s == key) {
      error = "--configs: member " + quoted + " appears twice (the filter would read only the first)";
      return false;
    }
  }
  seen.push_back(key);
  if (key->boolean) {
    if (cJSON_IsBool(member)) return true;
    error = "--configs: " + quoted + " must be true or false, not " +
            (cJSON_IsNumber(member) ? std::string("a number") : jsonTypeName(member));
    return false;
  }
  if (!cJSON_IsNumber(member)) {
    error = "--configs: " + quoted + " must be a number, not " + jsonTypeName(member);
    return false;
  }
  const double v = member->valuedouble;
  // Written as a negated "in range" test so that NaN, which fails every comparison, is refused as
  // well. For heart_scale1 a value of 12 fails 12 <= 10 and is reported with the limits 0.1 and
  // 10, while 10 itself passes.
  if (!(std::isfinite(v) && v >= key->lo && v <= key->hi)) {
    error = "--configs: " + quoted + " is " + formatNumber(v) + ", it must be from " + formatNumber(key->lo) + " to " +
            formatNumber(key->hi);
    return false;
  }
  return true;
}

}  // namespace

// The parsed number is dropped; only the verdict matters, as the caller keeps the text.
bool checkMode(const std::string& text, std::string& error) {
  long long v = 0;
  if (!parseNumber(text.c_str(), 0, 8, v)) {
    error = "--mode must be an integer from 0 to 8, not '" + text + "' (see --help)";
    return false;
  }
  return true;
}

bool checkConfigs(const std::string& text, std::string& error) {
  const char* end = nullptr;
  // The last argument makes cJSON refuse anything but whitespace after the value, and end is set
  // to where parsing stopped.
  cJSON* root = cJSON_ParseWithOpts(text.c_str(), &end, 1);
  if (!root) {
    // The offset counts from 0 and the message from 1, so offset 9 is shown as character 10.
    const size_t at = end && end >= text.c_str() ? static_cast<size_t>(end - text.c_str()) : 0;
    error = text.find_first_not_of(" \t\r\n") == std::string::npos
                ? "--configs is empty: it must be a JSON object such as '{\"heart_scale1\": 1.2}'"
                : "--configs is not valid JSON (at character " + std::to_string(at + 1) + ")";
    return false;
  }
  bool ok = true;
  if (!cJSON_IsObject(root)) {
    error = std::string("--configs must be a JSON object such as '{\"heart_scale1\": 1.2}', not ") +
            (cJSON_IsNumber(root) ? "a number" : jsonTypeName(root));
    ok = false;
  }
  std::vector<const ConfigKey*> seen;
  // Stops at the first bad member, so error describes that one. The members belong to root, so
  // this has to finish before cJSON_Delete. An empty object has no child and passes.
  for (const cJSON* m = ok ? root->child : nullptr; m && ok; m = m->next) ok = checkMember(m, seen, error);
  cJSON_Delete(root);
  return ok;
}

// When an option with a single value is repeated, the last one wins, whereas --slow-frames lists
// add up in one set.
int parseOptions(int argc, char** argv, Options& o, std::string& error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool takesValue = a == "--input" || a == "--output" || a == "--mode" || a == "--configs" ||
                            a == "--library" || a == "--trace" || a == "--rotation" || a == "--start-ms" ||
                            a == "--frames" || a == "--slow-frames";
    if (a == "--help" || a == "-h") return -1;
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (a == "--draw-boxes") {
      o.drawBoxes = true;
      continue;
    }
    if (!takesValue) {
      // A lone "-" is not an option but a positional name for a standard stream.
      if (a.size() > 1 && a[0] == '-') {
        error = "unknown option '" + a + "' (see --help)";
        return 2;
      }
      positional.push_back(a);
      continue;
    }
    if (i + 1 >= argc) {
      error = "option " + a + " needs a value";
      return 2;
    }
    // The next argument is taken as the value whatever it looks like, so "--output -" works, and
    // "--help" in this place would be a value too.
    const char* v = argv[++i];
    long long n = 0;
    if (a == "--input") {
      o.input = v;
    } else if (a == "--output") {
      o.output = v;
    } else if (a == "--trace") {
      o.trace = v;
      if (o.trace.empty() || o.trace == "-") {
        error = "--trace needs a file name";
        return 2;
      }
    } else if (a == "--library") {
      o.library = v;
    } else if (a == "--mode") {
      o.mode = v;
      o.haveMode = true;
      if (!checkMode(o.mode, error)) return 2;
    } else if (a == "--configs") {
      o.configs = v;
      o.haveConfigs = true;
      // The file's text replaces the "@FILE" text in o.configs, so the check below and the filter
      // both see the JSON itself.
      if (v[0] == '@' && !readWholeFile(v + 1, o.configs, error)) return 2;
      if (!checkConfigs(o.configs, error)) return 2;
    } else if (a == "--rotation") {
      // The range alone would let 45 through; 45 % 90 is 45, so it is refused, while 270 leaves 0.
      if (!parseNumber(v, 0, 270, n) || n % 90 != 0) {
        error = "--rotation must be 0, 90, 180 or 270";
        return 2;
      }
      o.rotation = n;
    } else if (a == "--start-ms") {
      if (!parseNumber(v, 1, 1LL << 53, n)) {
        error = "--start-ms must be a positive integer";
        return 2;
      }
      o.startMs = n;
    } else if (a == "--frames") {
      // 0 is a real limit that processes no frames. The default of -1 means no limit and cannot be
      // entered here.
      if (!parseNumber(v, 0, 1LL << 40, n)) {
        error = "--frames must be a non-negative integer";
        return 2;
      }
      o.maxFrames = n;
    } else if (!parseFrameList(v, o.slowFrames)) {
      error = "--slow-frames must be frame numbers separated by commas, such as 3,5";
      return 2;
    }
  }
  // Positional names fill only what the options left empty, input first. With "--input a.y4m
  // b.y4m" the input is already set, so b.y4m becomes the output; whatever remains after both
  // steps is an error.
  if (!positional.empty() && o.input.empty()) o.input = positional[0], positional.erase(positional.begin());
  if (!positional.empty() && o.output.empty()) o.output = positional[0], positional.erase(positional.begin());
  if (!positional.empty()) {
    error = "unexpected argument '" + positional[0] + "'";
    return 2;
  }
  if (o.input.empty()) {
    error = "no input clip given (see --help)";
    return 2;
  }
  return 0;
}

}  // namespace runner
