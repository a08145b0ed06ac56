#include "commands/zrk_api_request.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// Where the JSON reader is: the last byte it took, for errors the reader
// does not know about (types, ranges, duplicates).
struct ReadPosition {
  bool any = false;            // a byte was taken
  std::size_t at = 0;          // its offset in the piece
  std::size_t line = 1;        // its line
  std::size_t line_start = 0;  // the offset its line begins at
  char byte = 0;
};

// The text of one piece of the output (after a marker), handed from the
// thread that reads the child's output to the thread that parses it. The
// reader waits while the parser is behind, so that little is held.
class PieceChannel {
 public:
  struct Message {
    std::string text;
    bool end = false;    // the piece is over
    bool close = false;  // no more pieces
  };

  void push(Message message) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_ < k_max_queued; });
    queued_ += message.text.size();
    queue_.push_back(std::move(message));
    ready_.notify_one();
  }
  Message pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty(); });
    Message message = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= message.text.size();
    room_.notify_one();
    return message;
  }

 private:
  static constexpr std::size_t k_max_queued = 1024 * 1024;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Message> queue_;
  std::size_t queued_ = 0;
};

// One piece as the JSON reader takes it: its bytes in order, then its end.
class PieceSource {
 public:
  explicit PieceSource(PieceChannel& channel) : channel_(channel) {}

  // Waits for more when what came is used up; true at the piece's end.
  bool at_end() {
    while (next_ == chunk_.size()) {
      if (ended_) return true;
      PieceChannel::Message message = channel_.pop();
      if (message.end || message.close) {
        ended_ = true;
        closed_ = message.close;
        chunk_.clear();
        next_ = 0;
        return true;
      }
      chunk_ = std::move(message.text);
      next_ = 0;
    }
    return false;
  }
  char take() {
    const char byte = chunk_[next_++];
    position_ = ReadPosition{true, taken_, newlines_ + 1, line_start_, byte};
    if (byte == '\n') {
      ++newlines_;
      line_start_ = taken_ + 1;
    }
    ++taken_;
    return byte;
  }
  // Reads away what the JSON reader left of the piece.
  void drain() {
    while (!at_end()) next_ = chunk_.size();
  }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] const ReadPosition& position() const { return position_; }

 private:
  PieceChannel& channel_;
  std::string chunk_;
  std::size_t next_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  std::size_t taken_ = 0;
  std::size_t newlines_ = 0;
  std::size_t line_start_ = 0;
  ReadPosition position_;
};

// The JSON reader's input iterator over a PieceSource; the default one is
// the end.
class PieceInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceInput() = default;
  explicit PieceInput(PieceSource* source) : source_(source) {}
  reference operator*() const {
    byte_ = source_->take();
    return byte_;
  }
  PieceInput& operator++() { return *this; }  // take() has moved on already
  PieceInput operator++(int) { return *this; }
  bool operator==(const PieceInput& other) const { return at_end() == other.at_end(); }

 private:
  [[nodiscard]] bool at_end() const { return source_ == nullptr || source_->at_end(); }
  PieceSource* source_ = nullptr;
  mutable char byte_ = 0;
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
  explicit RawReader(const PieceSource& source) : source_(source) {}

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
    const ReadPosition& read = source_.position();
    std::size_t at = read.any ? read.at : 0;
    const std::size_t line = read.any ? read.line : 1;
    const std::size_t line_start = read.any ? read.line_start : 0;
    // A number is only known to end once the byte after it has been read.
    auto part_of_number = [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    };
    if (number && read.any && at > 0 && !part_of_number(read.byte)) --at;
    error_ = std::move(message) + " at line " + std::to_string(line) + ", column " +
             std::to_string(at - line_start + 1);
    return false;
  }

  const PieceSource& source_;
  Shape shape_ = Shape::none;
  std::size_t depth_ = 0;  // 1 = directly inside the answer
  std::optional<Field> key_field_;
  std::array<bool, 3> seen_{};
  std::size_t elements_ = 0;
  Raw raw_;
  std::optional<std::string> error_;
};

// Reads one piece as Raw: nothing but JSON white space may follow the value.
Result<Raw> read_raw(PieceSource& source) {
  RawReader reader(source);
  try {
    json::sax_parse(PieceInput(&source), PieceInput(), &reader);
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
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

// How many bytes the UTF-8 character at the start of `text` takes (valid
// text: decoded already).
std::size_t char_size(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, text.size());
}

enum class Space : std::uint8_t { none, of_json, other };

// Whether a character is Unicode white space, and of those JSON's own.
Space space_kind(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character.front());
  if (lead == ' ' || lead == '\t' || lead == '\n' || lead == '\r') return Space::of_json;
  if (lead == '\v' || lead == '\f') return Space::other;
  // Only these lead bytes begin a white space character beyond ASCII.
  if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return Space::none;
  return platform::split_whitespace(character).empty() ? Space::other : Space::none;
}

// The end of `bytes` that may be the start of a character the next read
// completes: kept back so that it is not taken for an invalid one.
std::size_t unfinished_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if (lead >= 0x80 && lead < 0xC0) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (need <= back) return 0;
    for (std::size_t k = 1; k < back; ++k) {
      const auto b = static_cast<unsigned char>(bytes[n - back + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return back;
  }
  return 0;
}

// The answer in the child's output, read as the output arrives: decoded as
// UTF-8 (invalid sequences replaced), cut at each marker, trimmed and parsed
// on a thread of its own, so that the output is never held whole: at most
// the parsed body and what the channel holds.
class AnswerReader {
 public:
  AnswerReader() : parser_([this] { parse_pieces(); }) {}
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;
  ~AnswerReader() { close(); }

  // Takes the next bytes of the output.
  void feed(std::string_view bytes) {
    std::string joined;
    if (!carry_.empty()) {
      joined = std::exchange(carry_, std::string()) + std::string(bytes);
      bytes = joined;
    }
    const std::size_t tail = unfinished_tail(bytes);
    carry_.assign(bytes.substr(bytes.size() - tail));
    bytes.remove_suffix(tail);
    if (bytes.empty()) return;
    if (platform::is_valid_utf8(bytes)) {
      text(bytes);
    } else {
      text(platform::decode_lossy(bytes));
    }
  }

  // The answer once the output has ended.
  Result<Raw> finish() {
    if (!carry_.empty()) text(platform::decode_lossy(std::exchange(carry_, std::string())));
    piece_text(std::exchange(pending_marker_, std::string()));
    flush_escape();
    close();
    Result<Raw> raw = std::move(last_);
    if (raw) return raw;
    std::string_view shown = trim_unicode_space(shown_);
    std::string out(shown);
    if (shown_size_ > k_shown_limit) out += "…";
    return fail("парсинг результата zrkapi: " + raw.error() + " (out: " + out + ")");
  }

 private:
  // The error text shows the piece whole up to this size: an output that
  // large is no answer to read, and the text goes back to the page.
  static constexpr std::size_t k_shown_limit = 64 * 1024;

  // Decoded text: cut at the markers; what may be the start of one waits.
  void text(std::string_view decoded) {
    std::string joined;
    if (!pending_marker_.empty()) {
      joined = std::exchange(pending_marker_, std::string()) + std::string(decoded);
      decoded = joined;
    }
    for (auto at = decoded.find(k_zrk_answer_marker); at != decoded.npos;
         at = decoded.find(k_zrk_answer_marker)) {
      piece_text(decoded.substr(0, at));
      end_piece();
      decoded.remove_prefix(at + k_zrk_answer_marker.size());
    }
    std::size_t keep = std::min(decoded.size(), k_zrk_answer_marker.size() - 1);
    while (keep > 0 && !k_zrk_answer_marker.starts_with(decoded.substr(decoded.size() - keep)))
      --keep;
    pending_marker_.assign(decoded.substr(decoded.size() - keep));
    piece_text(decoded.substr(0, decoded.size() - keep));
  }

  // Text of the current piece: white space at its start is dropped, and a
  // run of white space the JSON reader would not take waits until something
  // follows it (at the piece's end it is trimmed away).
  void piece_text(std::string_view text) {
    std::string out;
    std::size_t clean = 0;  // text[clean, i) goes out as it is
    auto flush_clean = [&](std::size_t i) {
      out.append(text.substr(clean, i - clean));
      clean = i;
    };
    for (std::size_t i = 0; i < text.size();) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte > ' ' && byte < 0x80) {  // the common case: nothing to decide
        if (!held_.empty()) {
          flush_clean(i);
          out += std::exchange(held_, std::string());
        }
        started_ = true;
        ++i;
        continue;
      }
      const std::size_t n = char_size(text.substr(i));
      const Space kind = space_kind(text.substr(i, n));
      if (kind == Space::none) {
        if (!held_.empty()) {
          flush_clean(i);
          out += std::exchange(held_, std::string());
        }
        started_ = true;
      } else if (!started_ || kind == Space::other || !held_.empty()) {
        flush_clean(i);
        if (started_) held_.append(text.substr(i, n));
        clean = i + n;
      }
      i += n;
    }
    flush_clean(text.size());
    if (out.empty()) return;
    if (shown_.size() < k_shown_limit)
      shown_.append(out.substr(0, std::min(out.size(), k_shown_limit - shown_.size())));
    shown_size_ += out.size();
    std::string literal = literal_escapes(out);
    if (!literal.empty()) channel_.push({std::move(literal), false, false});
  }

  // Inside strings, an escape of a printable ASCII character other than the
  // quotation mark and the reverse solidus goes to the JSON reader as that
  // character: the reader keeps a token's text as printed beside its value,
  // and the client prints each "<" as "\u003c".
  std::string literal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
      if (!escape_.empty()) {
        escape_ += c;
        const bool hex = std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if ((escape_.size() == 2 && c != 'u') || (escape_.size() > 2 && !hex)) {
          out += std::exchange(escape_, std::string());
        } else if (escape_.size() == 6) {
          const auto code = std::stoul(escape_.substr(2), nullptr, 16);
          if (code >= 0x20 && code <= 0x7E && code != '"' && code != '\\')
            out += static_cast<char>(code);
          else
            out += escape_;
          escape_.clear();
        }
        continue;
      }
      if (in_string_ && c == '\\') {
        escape_ = c;
        continue;
      }
      if (c == '"') in_string_ = !in_string_;
      out += c;
    }
    return out;
  }

  // What waits of an escape goes out as it is: the piece is over.
  void flush_escape() {
    if (!escape_.empty()) channel_.push({std::exchange(escape_, std::string()), false, false});
    in_string_ = false;
  }

  void end_piece() {
    flush_escape();
    channel_.push({{}, true, false});
    started_ = false;
    held_.clear();
    shown_.clear();
    shown_size_ = 0;
  }

  void close() {
    if (!parser_.joinable()) return;
    channel_.push({{}, false, true});
    parser_.join();
  }

  // Each piece in turn; only the last one's reading counts.
  void parse_pieces() {
    for (;;) {
      PieceSource source(channel_);
      Result<Raw> raw = read_raw(source);
      source.drain();
      last_ = std::move(raw);
      if (source.closed()) return;
    }
  }

  PieceChannel channel_;
  std::string carry_;           // an unfinished character
  std::string pending_marker_;  // what may be the start of a marker
  bool started_ = false;        // the piece's first character is out
  std::string held_;            // white space that waits for what follows it
  bool in_string_ = false;      // the JSON reader's text is inside a string
  std::string escape_;          // an escape not yet complete
  std::string shown_;           // the piece's start, for the error text
  std::size_t shown_size_ = 0;
  Result<Raw> last_ = fail(std::string());
  std::thread parser_;  // last: it uses the members above
};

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

namespace {

Result<ApiReply> reply_from(Result<Raw> raw) {
  if (!raw) return fail(std::move(raw).error());
  if (raw->status == 0 && !raw->error.empty()) return fail(std::move(raw->error));
  return ApiReply{raw->status, std::move(raw->body)};
}

}  // namespace

Result<ApiReply> read_zrk_answer(std::string_view output, std::size_t read_size) {
  AnswerReader reader;
  const std::size_t step = std::max<std::size_t>(read_size, 1);
  for (std::size_t at = 0; at < output.size(); at += step) reader.feed(output.substr(at, step));
  return reply_from(reader.finish());
}

Result<std::optional<platform::Child::Captured>> run_engine_api_blocking(
    const std::filesystem::path& program, const std::string& request_base64,
    std::chrono::milliseconds limit, std::size_t max_bytes,
    const platform::Child::OutputSinks& sinks) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = {"-zrkapi", request_base64};
  options.out = platform::ToPipe{};
  options.err = platform::ToPipe{};
  options.in = platform::Input::empty;
  options.no_console_window = true;
  auto child = platform::spawn(std::move(options));
  if (!child) return fail(std::move(child).error());
  return child->wait_with_output_for(limit, max_bytes, sinks);
}

namespace {

using Outcome = Result<std::optional<platform::Child::Captured>>;

// The answer for what the job brought back; `answer` has read its output.
Result<ApiReply> answer_for(const Outcome& outcome, AnswerReader& answer,
                            std::chrono::milliseconds limit) {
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
  auto reply = reply_from(answer.finish());
  if (reply && reply->body.size() > k_zrk_answer_body_limit) return fail(too_large);
  return reply;
}

}  // namespace

Result<ApiReply> run_zrk_request(const std::filesystem::path& program,
                                 const std::string& request_base64,
                                 std::chrono::milliseconds limit) {
  // Read as it comes: the printed answer may be six times its body.
  AnswerReader answer;
  platform::Child::OutputSinks sinks;
  sinks.out = [&answer](std::string_view bytes) { answer.feed(bytes); };
  sinks.err = [](std::string_view) {};  // never consulted
  auto outcome = run_engine_api_blocking(program, request_base64, limit, k_zrk_output_limit, sinks);
  return answer_for(outcome, answer, limit);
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
