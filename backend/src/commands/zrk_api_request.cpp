#include "commands/zrk_api_request.hpp"

#include <array>
#include <exception>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "commands/base64.hpp"
#include "commands/proxy_process.hpp"
#include "decode/decode.hpp"
#include "platform/text.hpp"

namespace tenvar::commands {
namespace {

using nlohmann::json;

// The answer as the tunnel client prints it.
struct Raw {
  std::uint16_t status = 0;
  std::string body;
  std::string error;
};

// Remembers the last byte the JSON reader took, so that errors the reader
// does not know about (types, ranges, duplicates) still carry a position.
class TrackedInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedInput(const char* at, const char** last) : at_(at), last_(last) {}
  reference operator*() const {
    *last_ = at_;
    return *at_;
  }
  TrackedInput& operator++() {
    ++at_;
    return *this;
  }
  TrackedInput operator++(int) {
    TrackedInput before = *this;
    ++at_;
    return before;
  }
  bool operator==(const TrackedInput& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** last_;
};

enum class Field : std::uint8_t { status, body, error };
constexpr std::array<std::string_view, 3> k_field_names{"status", "body", "error"};

std::optional<Field> field_named(std::string_view key) {
  for (std::size_t i = 0; i < k_field_names.size(); ++i)
    if (k_field_names[i] == key) return static_cast<Field>(i);
  return std::nullopt;
}

std::string_view expectation(Field field) { return field == Field::status ? "u16" : "a string"; }

// Reads Raw from an object (each field at most once, other keys skipped) or
// from an array of up to three elements in field order; absent fields keep
// their defaults.
class RawReader final : public nlohmann::json_sax<json> {
 public:
  RawReader(std::string_view text, const char* const* last) : text_(text), last_(last) {}

  bool null() override { return scalar(json(nullptr), false); }
  bool boolean(bool value) override { return scalar(json(value), false); }
  bool number_integer(number_integer_t value) override { return scalar(json(value), true); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(json(value), true); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(json(value), true);
  }
  bool binary(binary_t&) override { return true; }  // JSON text holds none

  bool string(string_t& value) override {
    if (depth_ == 0) return refuse(decode::invalid_type(json(value), "struct Raw"), false);
    auto field = next_value();
    if (!field) return true;
    if (*field == Field::status) return refuse(decode::invalid_type(json(value), "u16"), false);
    (*field == Field::body ? raw_.body : raw_.error) = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override { return open(Shape::object, json::object()); }
  bool start_array(std::size_t) override { return open(Shape::array, json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    key_field_ = field_named(name);
    if (!key_field_) return true;
    auto index = static_cast<std::size_t>(*key_field_);
    if (seen_[index]) return refuse("duplicate field `" + name + "`", false);
    seen_[index] = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // The reader's own text without its "[json.exception...] " tag.
    std::string_view text = error.what();
    if (auto tag_end = text.find("] "); text.starts_with("[json.exception") && tag_end != text.npos)
      text.remove_prefix(tag_end + 2);
    error_ = std::string(text);
    return false;
  }

  [[nodiscard]] Result<Raw> result() && {
    if (error_) return fail(std::move(*error_));
    return std::move(raw_);
  }

 private:
  enum class Shape : std::uint8_t { none, object, array };

  // The field a value at the current position fills, or nullopt to skip it.
  std::optional<Field> next_value() {
    if (depth_ != 1) return std::nullopt;
    if (shape_ == Shape::object) return key_field_;
    std::size_t index = elements_++;
    if (index < k_field_names.size()) return static_cast<Field>(index);
    return std::nullopt;
  }

  bool scalar(const json& value, bool number) {
    if (depth_ == 0) return refuse(decode::invalid_type(value, "struct Raw"), number);
    auto field = next_value();
    if (!field) return true;
    if (*field == Field::status) {
      auto status = decode::read<std::uint16_t>(value);
      if (!status) return refuse(std::move(status).error(), number);
      raw_.status = *status;
      return true;
    }
    return refuse(decode::invalid_type(value, "a string"), number);
  }

  bool open(Shape shape, const json& kind) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (auto field = next_value()) {
      return refuse(decode::invalid_type(kind, expectation(*field)), false);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0 && shape_ == Shape::array && elements_ > k_field_names.size())
      return refuse(decode::invalid_length(elements_, "fewer elements in array"), false);
    return true;
  }

  // Records `message` at the reader's position and stops the reading.
  bool refuse(std::string message, bool number) {
    std::size_t at = *last_ == nullptr ? 0 : static_cast<std::size_t>(*last_ - text_.data());
    // A number is only known to end once the byte after it has been read.
    auto part_of_number = [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    if (number && at > 0 && at < text_.size() && !part_of_number(text_[at])) --at;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = std::move(message) + " at line " + std::to_string(line) + ", column " +
             std::to_string(at - line_start + 1);
    return false;
  }

  std::string_view text_;
  const char* const* last_;
  Shape shape_ = Shape::none;
  std::size_t depth_ = 0;  // 1 = directly inside the answer
  std::optional<Field> key_field_;
  std::array<bool, 3> seen_{};
  std::size_t elements_ = 0;
  Raw raw_;
  std::optional<std::string> error_;
};

Result<Raw> read_raw(std::string_view text) {
  const char* last = nullptr;
  RawReader reader(text, &last);
  TrackedInput first(text.data(), &last);
  TrackedInput end(text.data() + text.size(), &last);
  json::sax_parse(first, end, &reader);
  return std::move(reader).result();
}

std::string_view trim_unicode_space(std::string_view text) {
  auto words = platform::split_whitespace(text);
  if (words.empty()) return {};
  const char* begin = words.front().data();
  const char* end = words.back().data() + words.back().size();
  return text.substr(static_cast<std::size_t>(begin - text.data()),
                     static_cast<std::size_t>(end - begin));
}

// "45 с" for whole seconds, "300 мс" otherwise.
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " с";
  return std::to_string(limit.count()) + " мс";
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ApiReply& reply) {
  out = nlohmann::ordered_json{{"status", reply.status}, {"body", reply.body}};
}

std::string zrk_request_text(const ZrkApiRequest& request) {
  json object{{"body", request.body},
              {"config", request.config},
              {"headers", json(request.headers)},
              {"method", request.method},
              {"url", request.url}};
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<ApiReply> read_zrk_answer(std::string_view output) {
  // Repaired only when it must be: the output may be six times the body.
  std::string repaired;
  std::string_view piece = output;
  if (!platform::is_valid_utf8(output)) piece = repaired = platform::decode_lossy(output);
  if (auto at = piece.rfind(k_zrk_answer_marker); at != piece.npos)
    piece.remove_prefix(at + k_zrk_answer_marker.size());
  piece = trim_unicode_space(piece);

  auto raw = read_raw(piece);
  if (!raw)
    return fail("парсинг результата zrkapi: " + raw.error() + " (out: " + std::string(piece) + ")");
  if (raw->status == 0 && !raw->error.empty()) return fail(std::move(raw->error));
  return ApiReply{raw->status, std::move(raw->body)};
}

Result<std::optional<platform::Child::Captured>> run_engine_api_blocking(
    const std::filesystem::path& program, const std::string& request_base64,
    std::chrono::milliseconds limit, std::size_t max_bytes) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = {"-zrkapi", request_base64};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  options.no_console_window = true;
  auto child = platform::spawn(std::move(options));
  if (!child) return fail(std::move(child).error());
  return child->wait_with_output_for(limit, max_bytes);
}

namespace {

using Outcome = Result<std::optional<platform::Child::Captured>>;

// The answer for what the job brought back.
Result<ApiReply> answer_for(const Outcome& outcome, std::chrono::milliseconds limit) {
  if (!outcome) return fail("запуск proxy-client: " + outcome.error());
  if (!outcome.value()) return fail("ожидание proxy-client: нет ответа за " + duration_text(limit));
  const platform::Child::Captured& captured = **outcome;
  const std::string too_large = "ответ proxy-client больше " +
                                std::to_string(k_zrk_answer_body_limit / (1024 * 1024)) +
                                " МБ: отброшен";
  if (captured.overflowed) return fail(too_large);
  // Death by a signal (128 + N) means the answer was cut off, whatever was printed.
  if (captured.status > 128 && captured.status < 128 + 65)
    return fail("proxy-client прерван сигналом " + std::to_string(captured.status - 128) +
                " до конца ответа");
  auto reply = read_zrk_answer(captured.out);
  if (reply && reply->body.size() > k_zrk_answer_body_limit) return fail(too_large);
  return reply;
}

}  // namespace

Result<ApiReply> run_zrk_request(const std::filesystem::path& program,
                                 const std::string& request_base64,
                                 std::chrono::milliseconds limit) {
  return answer_for(run_engine_api_blocking(program, request_base64, limit), limit);
}

namespace {

// Delivers exactly one answer: the job's, or "join: ..." when the job is
// destroyed without having run.
class Completion {
 public:
  explicit Completion(ZrkDone done) : done_(std::move(done)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (done_) done_(fail("join: the blocking job was dropped before it ran"));
  }
  void finish(Result<ApiReply> answer) {
    if (ZrkDone done = std::exchange(done_, nullptr)) done(std::move(answer));
  }

 private:
  ZrkDone done_;
};

}  // namespace

void zrk_api_request_async(const ZrkApiRequest& request, const BlockingSpawner& spawn_blocking,
                           ZrkDone done, std::chrono::milliseconds limit) {
  std::string encoded = base64_encode(zrk_request_text(request));
  auto program = locate_proxy_client();
  if (!program) return done(fail(std::move(program).error()));
  if (encoded.size() > platform::max_argument_bytes())
    return done(fail(
        "запрос zrkapi слишком длинный для командной строки: " + std::to_string(encoded.size()) +
        " байт в Base64, предел " + std::to_string(platform::max_argument_bytes())));

  auto completion = std::make_shared<Completion>(std::move(done));
  try {
    spawn_blocking(
        [completion, program = std::move(*program), encoded = std::move(encoded), limit] {
          Result<ApiReply> answer = fail("join: the blocking job failed");
          try {
            answer = run_zrk_request(program, encoded, limit);
          } catch (const std::exception& error) {
            answer = fail("join: " + std::string(error.what()));
          }
          completion->finish(std::move(answer));
        });
  } catch (const std::exception& error) {
    // Not handed over: the job and its copy of `completion` are gone, so the
    // destructor of the last copy answers unless we do first.
    completion->finish(fail("join: " + std::string(error.what())));
  }
}

Result<ApiReply> zrk_api_request(const ZrkApiRequest& request,
                                 const BlockingSpawner& spawn_blocking,
                                 std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<Result<ApiReply>>>();
  std::future<Result<ApiReply>> future = answer->get_future();
  zrk_api_request_async(
      request, spawn_blocking,
      [answer](Result<ApiReply> result) { answer->set_value(std::move(result)); }, limit);
  return future.get();
}

ZrkApiRequest zrk_request_from(std::string config, std::string method, std::string url,
                               std::optional<std::map<std::string, std::string>> headers,
                               std::optional<std::string> body) {
  return ZrkApiRequest{std::move(config), std::move(method), std::move(url),
                       std::move(headers).value_or(std::map<std::string, std::string>{}),
                       std::move(body).value_or(std::string())};
}

Result<ApiReply> zrk_api_request(std::string config, std::string method, std::string url,
                                 std::optional<std::map<std::string, std::string>> headers,
                                 std::optional<std::string> body,
                                 const BlockingSpawner& spawn_blocking,
                                 std::chrono::milliseconds limit) {
  return zrk_api_request(zrk_request_from(std::move(config), std::move(method), std::move(url),
                                          std::move(headers), std::move(body)),
                         spawn_blocking, limit);
}

}  // namespace tenvar::commands
