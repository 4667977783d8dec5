/*
 * Converts Shapes and stage schedules to and from the emulator's text form. formatShape writes
 * every key with exact values: %.17g for doubles and microseconds for times. parseShape reads that
 * form back, starting from Shape's defaults and applying each key=value in turn, so a repeated key
 * overrides the earlier one. parseStages cuts the text at ';' and each stage at its first space
 * and first '|'. Each parser stops at the first problem, sets `error`, and returns nullopt.
 */
#include "path_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pellory::test::path {

namespace {

// Leading trim removes only spaces and tabs; trailing trim also removes '\r', so CRLF lines parse.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Keeps empty parts: "a,,b" gives three parts and "" gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A number with an optional suffix; the suffix is returned in `suffix`.
std::optional<double> number(std::string_view text, std::string_view* suffix) {
    // strtod needs a terminated string; values are short.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // Rejects text with no number, inf or nan, and negative values. The value must come first,
    // because strtod skips leading whitespace.
    if (end == copy.c_str() || !std::isfinite(value) || value < 0) return std::nullopt;
    *suffix = text.substr(static_cast<std::size_t>(end - copy.c_str()));
    return value;
}

std::optional<std::uint64_t> parseRate(std::string_view text) {
    std::string_view suffix;
    const auto value = number(text, &suffix);
    if (!value) return std::nullopt;
    double scale = 1;
    // Suffixes are decimal and case-sensitive: "2.5M" gives 2500000 and "2.5m" is rejected.
    if (suffix == "k")
        scale = 1e3;
    else if (suffix == "M")
        scale = 1e6;
    else if (suffix == "G")
        scale = 1e9;
    else if (!suffix.empty())
        return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(*value * scale));
}

std::optional<std::chrono::microseconds> parseDuration(std::string_view text) {
    std::string_view suffix;
    const auto value = number(text, &suffix);
    if (!value) return std::nullopt;
    // A bare number is milliseconds: "15" gives 15000 us and "1.5s" gives 1500000 us.
    double scale = 1000;
    if (suffix == "us")
        scale = 1;
    else if (suffix == "s")
        scale = 1e6;
    else if (!suffix.empty() && suffix != "ms")
        return std::nullopt;
    return std::chrono::microseconds(std::llround(*value * scale));
}

std::optional<double> parseProbability(std::string_view text) {
    std::string_view suffix;
    auto value = number(text, &suffix);
    if (!value) return std::nullopt;
    if (suffix == "%")
        *value /= 100;
    else if (!suffix.empty())
        return std::nullopt;
    // Checked after scaling, so "150%" (1.5) is rejected.
    if (*value > 1) return std::nullopt;
    return value;
}

template <typename T>
std::optional<T> parseInteger(std::string_view text) {
    T value{};
    // The whole text must be consumed. A sign, a space or an overflow of T gives nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string formatDouble(double value) {
    char buffer[32];
    // 17 significant digits are enough for a double to parse back to the same value.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

}  // namespace

// Writes delay and jitter with a "us" suffix and the burst as four comma-separated numbers, both
// in forms parseShape accepts.
std::string formatShape(const Shape& shape) {
    std::string text =
        "rate=" + std::to_string(shape.rate) + " delay=" + std::to_string(shape.delay.count()) +
        "us" + " jitter=" + std::to_string(shape.jitter.count()) + "us" +
        " reorder=" + (shape.reorder ? "1" : "0") + " loss=" + formatDouble(shape.loss) +
        " burst=" + formatDouble(shape.burst.enter) + ',' + formatDouble(shape.burst.leave) + ',' +
        formatDouble(shape.burst.lossGood) + ',' + formatDouble(shape.burst.lossBad);
    text += " queue_bytes=" + std::to_string(shape.queueBytes) +
            " queue_ms=" + std::to_string(shape.queueTime.count());
    return text;
}

std::optional<Shape> parseShape(std::string_view text, std::string* error) {
    Shape shape;
    for (std::string_view item : split(trim(text), ' ')) {
        // Empty items come from repeated spaces and are skipped.
        if (item.empty()) continue;
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            *error = "expected key=value: " + std::string(item);
            return std::nullopt;
        }
        const std::string_view key = item.substr(0, equals);
        const std::string_view value = item.substr(equals + 1);
        bool good = true;
        if (key == "rate") {
            const auto rate = parseRate(value);
            good = rate.has_value();
            if (good) shape.rate = *rate;
        } else if (key == "delay" || key == "jitter") {
            const auto duration = parseDuration(value);
            good = duration.has_value();
            if (good) (key == "delay" ? shape.delay : shape.jitter) = *duration;
        } else if (key == "reorder") {
            good = value == "0" || value == "1";
            // Set even for an invalid value, but `good` is then false and the parse fails.
            shape.reorder = value == "1";
        } else if (key == "loss") {
            const auto loss = parseProbability(value);
            good = loss.has_value();
            if (good) shape.loss = *loss;
        } else if (key == "burst") {
            // Needs exactly four comma-separated probabilities: enter, leave, loss in good, loss
            // in bad.
            const auto parts = split(value, ',');
            good = parts.size() == 4;
            double* fields[] = {&shape.burst.enter, &shape.burst.leave, &shape.burst.lossGood,
                                &shape.burst.lossBad};
            for (std::size_t i = 0; good && i < 4; ++i) {
                const auto probability = parseProbability(parts[i]);
                good = probability.has_value();
                if (good) *fields[i] = *probability;
            }
            // Once the burst model is on (enter > 0), leave must be above zero so that the bad
            // state can be left.
            good = good && (shape.burst.enter == 0 || shape.burst.leave > 0);
        } else if (key == "queue_bytes") {
            const auto bytes = parseInteger<std::uint32_t>(value);
            good = bytes.has_value();
            if (good) shape.queueBytes = *bytes;
        } else if (key == "queue_ms") {
            const auto ms = parseInteger<std::uint32_t>(value);
            good = ms.has_value();
            if (good) shape.queueTime = std::chrono::milliseconds(*ms);
        } else {
            *error = "unknown key: " + std::string(key);
            return std::nullopt;
        }
        if (!good) {
            *error = "bad value: " + std::string(item);
            return std::nullopt;
        }
    }
    return shape;
}

std::string formatStages(std::span<const Stage> stages) {
    std::string text;
    for (const Stage& stage : stages) {
        // Stages are joined with " ; ", which parseStages splits and trims.
        if (!text.empty()) text += " ; ";
        text += std::to_string(stage.duration.count()) + ' ' + formatShape(stage.down) + " | " +
                formatShape(stage.up);
    }
    return text;
}

std::optional<std::vector<Stage>> parseStages(std::string_view text, std::string* error) {
    std::vector<Stage> stages;
    // An empty text or a trailing ';' leaves an empty part, which is rejected below as a malformed
    // stage.
    for (std::string_view part : split(text, ';')) {
        part = trim(part);
        const auto space = part.find(' ');
        const auto bar = part.find('|');
        // The first space must come before the first '|', so "20|…" with no space before the bar
        // is rejected.
        if (space == std::string_view::npos || bar == std::string_view::npos || bar < space) {
            *error = "expected '<duration ms> <down> | <up>': " + std::string(part);
            return std::nullopt;
        }
        const auto duration = parseInteger<std::uint32_t>(part.substr(0, space));
        if (!duration) {
            *error = "bad stage duration: " + std::string(part.substr(0, space));
            return std::nullopt;
        }
        // The down shape lies between the first space and the bar; the up shape is everything
        // after the bar.
        const auto down = parseShape(part.substr(space + 1, bar - space - 1), error);
        if (!down) return std::nullopt;
        const auto up = parseShape(part.substr(bar + 1), error);
        if (!up) return std::nullopt;
        stages.push_back(Stage{std::chrono::milliseconds(*duration), *down, *up});
    }
    return stages;
}

}  // namespace pellory::test::path
