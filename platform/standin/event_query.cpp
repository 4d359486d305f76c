/*
 * Turns an event query, given as a bare XPath or as a QueryList in XML, into a tree of conditions
 * and tests events against it. EventQuery::Parse picks the form, settles the one channel the query
 * reads, and hands each path to XPathParser, which builds shared, read-only QueryCondition nodes.
 * RecordsOf then derives from the same nodes a range of record numbers outside of which nothing
 * can match. Matches walks the nodes through Evaluate for each event; the range only narrows the
 * search and doesn't replace that test. Malformed or unsupported text comes back as an error that
 * carries a readable reason.
 */
#include "platform/standin/event_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <pugixml.hpp>

#include "platform/win_errors.h"
#include "support/time_format.h"

namespace quillon::platform::standin {

enum class Comparison { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };
// kAge and kCreated both read the event's creation time: kAge as its distance from now in
// milliseconds, kCreated as the instant itself. The others are plain unsigned fields of the event.
enum class NumericField { kEventId, kVersion, kLevel, kTask, kOpcode, kKeywords, kRecordId, kAge, kCreated };
enum class TextField { kProviderName, kProviderGuid };

// One node of a parsed query. `kind` decides which of the other fields count: `operands` for kAnd
// and kOr; `numeric_field`, `comparison` and `number` for kNumber; `text_field`, `comparison` and
// `text` for kText. A default node is kAll, which matches any event.
struct QueryCondition {
  enum class Kind { kAll, kAnd, kOr, kNumber, kText } kind = Kind::kAll;
  std::vector<std::shared_ptr<const QueryCondition>> operands;
  NumericField numeric_field = NumericField::kEventId;
  TextField text_field = TextField::kProviderName;
  Comparison comparison = Comparison::kEqual;
  // Holds the bits of an unsigned 64-bit value for the plain fields, so a keyword mask with its
  // top bit set is negative here until it is cast back. For kAge it is a signed count of
  // milliseconds, for kCreated a signed instant.
  std::int64_t number = 0;
  std::string text;
};

namespace {

using ConditionPtr = std::shared_ptr<const QueryCondition>;

// The error code tells callers the kind of refusal; the attached QueryProblem carries the text
// that says what was wrong with the query.
Error Refused(std::uint32_t code, std::string_view why) {
  return WinError(code).WithDetail(std::make_shared<QueryProblem>(std::string(why)));
}

Error InvalidQuery(std::string_view why) {
  return Refused(kErrorEvtInvalidQuery, why);
}

// The sizes must be compared first, because this form of std::equal reads as many characters from
// `b` as `a` has. The cast to unsigned char is needed as well: std::tolower is undefined for
// negative values other than EOF.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The type matters: ages and instants are compared signed, the plain event fields unsigned. Both
// sides share one T, so a call can't mix the two by accident.
template <typename T>
bool Compare(T left, Comparison comparison, T right) {
  switch (comparison) {
    case Comparison::kEqual:
      return left == right;
    case Comparison::kNotEqual:
      return left != right;
    case Comparison::kLess:
      return left < right;
    case Comparison::kLessEqual:
      return left <= right;
    case Comparison::kGreater:
      return left > right;
    case Comparison::kGreaterEqual:
      return left >= right;
  }
  return false;
}

// Tests one event by walking the tree, stopping at the first operand that settles an and or an or.
// `now_ns` is handed down unchanged, so all age tests of one walk use the same instant.
bool Evaluate(const QueryCondition& condition, const EventFacts& event, std::int64_t now_ns) {
  switch (condition.kind) {
    case QueryCondition::Kind::kAll:
      return true;
    case QueryCondition::Kind::kAnd:
      return std::all_of(condition.operands.begin(), condition.operands.end(),
                         [&](const ConditionPtr& operand) { return Evaluate(*operand, event, now_ns); });
    case QueryCondition::Kind::kOr:
      return std::any_of(condition.operands.begin(), condition.operands.end(),
                         [&](const ConditionPtr& operand) { return Evaluate(*operand, event, now_ns); });
    case QueryCondition::Kind::kText: {
      std::string_view value =
          condition.text_field == TextField::kProviderName ? event.provider : event.provider_guid;
      bool equal = EqualsIgnoringCase(value, condition.text);
      // The parser lets only = and != through for texts, so whatever isn't kEqual means not equal.
      // An event whose provider attribute is empty therefore passes a != test against a non-empty
      // text.
      return condition.comparison == Comparison::kEqual ? equal : !equal;
    }
    case QueryCondition::Kind::kNumber: {
      if (condition.numeric_field == NumericField::kAge) {
        // Instants more than 292 years apart have a distance beyond 64 bits of nanoseconds: such an
        // event is older (or newer) than any limit.
        std::int64_t age_ns = 0;
        if (__builtin_sub_overflow(now_ns, event.time_created_ns, &age_ns)) {
          age_ns = now_ns > event.time_created_ns ? std::numeric_limits<std::int64_t>::max()
                                                  : std::numeric_limits<std::int64_t>::min();
        }
        // The division drops the fraction towards zero: an age of 1,999,999 ns counts as 1 ms, and
        // an event 999,999 ns in the future as 0 ms. Events further ahead get a negative age and
        // so pass tests such as <= 1000.
        const std::int64_t age_ms = age_ns / 1'000'000;
        return Compare<std::int64_t>(age_ms, condition.comparison, condition.number);
      }
      if (condition.numeric_field == NumericField::kCreated) {
        return Compare<std::int64_t>(event.time_created_ns, condition.comparison, condition.number);
      }
      std::uint64_t value = 0;
      switch (condition.numeric_field) {
        case NumericField::kEventId:
          value = event.event_id;
          break;
        case NumericField::kVersion:
          value = event.version;
          break;
        case NumericField::kLevel:
          value = event.level;
          break;
        case NumericField::kTask:
          value = event.task;
          break;
        case NumericField::kOpcode:
          value = event.opcode;
          break;
        // Keywords are compared as one whole number, not bit by bit: Keywords=1 doesn't match an
        // event whose keywords are 3.
        case NumericField::kKeywords:
          value = event.keywords;
          break;
        case NumericField::kRecordId:
          value = event.record_id;
          break;
        // Both were answered above; they are listed so that the switch names each enumerator and
        // the compiler can warn when a new one is left out.
        case NumericField::kAge:
        case NumericField::kCreated:
          break;
      }
      // The cast restores the unsigned value that AcceptNumber read: 0x8000000000000000 is stored
      // as the lowest signed number and becomes 2^63 again here.
      return Compare<std::uint64_t>(value, condition.comparison,
                                    static_cast<std::uint64_t>(condition.number));
    }
  }
  return false;
}

// The record numbers `condition` can hold for: the narrowing of comparisons of EventRecordID, joined
// as the condition joins them (the hull of a disjunction).
RecordRange RecordsOf(const QueryCondition& condition) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  RecordRange range;
  switch (condition.kind) {
    // Neither kind says anything about record numbers, so the range stays as wide as it starts.
    // Too wide a range costs only time, while one too narrow would lose events that match.
    case QueryCondition::Kind::kAll:
    case QueryCondition::Kind::kText:
      return range;
    case QueryCondition::Kind::kAnd:
      // Intersects the operands' ranges: EventRecordID >= 5 and EventRecordID < 10 gives 5 to the
      // maximum and 0 to 9, hence 5 to 9. Contradictory operands leave `first` above `last`: > 10
      // and < 5 gives 11 and 4.
      for (const ConditionPtr& operand : condition.operands) {
        const RecordRange narrowed = RecordsOf(*operand);
        range.first = std::max(range.first, narrowed.first);
        range.last = std::min(range.last, narrowed.last);
      }
      return range;
    case QueryCondition::Kind::kOr: {
      // Starts from the inverted range, so that the first operand with records replaces both ends.
      // For 5 or 10 it goes from {kMax, 0} to {5, 5} and then to {5, 10}; the numbers 6 to 9 lie
      // inside too, and Evaluate rejects them later.
      range = RecordRange{kMax, 0};
      for (const ConditionPtr& operand : condition.operands) {
        const RecordRange widened = RecordsOf(*operand);
        // An operand that can't match has ends that mean nothing as limits; joining them would
        // stretch the hull for no reason.
        if (widened.Empty()) continue;
        range.first = std::min(range.first, widened.first);
        range.last = std::max(range.last, widened.last);
      }
      return range;
    }
    case QueryCondition::Kind::kNumber:
      break;
  }
  // Tests of other fields don't limit the record number. In an or, one such operand widens the
  // whole result to the full range.
  if (condition.numeric_field != NumericField::kRecordId) return range;
  // Compared as unsigned numbers, as the evaluation compares them.
  const auto number = static_cast<std::uint64_t>(condition.number);
  switch (condition.comparison) {
    case Comparison::kEqual:
      return RecordRange{number, number};
    case Comparison::kNotEqual:
      // Leaving out one number makes two stretches, and a single range that covers both is nearly
      // always the full one.
      return range;
    case Comparison::kLess:
      // Nothing is below 0, and 0 - 1 would wrap round to the maximum and turn an impossible
      // condition into the full range. kGreater has the same guard at the other end, where kMax +
      // 1 would wrap to 0.
      return number == 0 ? RecordRange{kMax, 0} : RecordRange{0, number - 1};
    case Comparison::kLessEqual:
      return RecordRange{0, number};
    case Comparison::kGreater:
      return number == kMax ? RecordRange{kMax, 0} : RecordRange{number + 1, kMax};
    case Comparison::kGreaterEqual:
      return RecordRange{number, kMax};
  }
  return range;
}

// A recursive-descent parser over the XPath subset; every method fails on the first surprise.
class XPathParser {
 public:
  explicit XPathParser(std::string_view text) : text_(text) {}

  // Takes *, *[System[...]], Event/System and Event/System[...]. The two forms without brackets
  // keep the kAll condition made here and so match any event. The whole text must be used up, so
  // trailing characters are refused rather than ignored.
  Result<ConditionPtr> ParsePath() {
    ConditionPtr condition = std::make_shared<QueryCondition>();
    if (Accept("*")) {
      if (AtEnd()) return condition;
      if (!Accept("[") || !AcceptName("System")) return Refuse("expected [System[...]] after *");
      if (!Accept("[")) return Refuse("expected [ after System");
      auto inner = ParseOr(false);
      if (!inner) return inner;
      if (!Accept("]") || !Accept("]")) return Refuse("expected ]] to close System");
      condition = *inner;
    } else if (AcceptName("Event")) {
      if (!Accept("/") || !AcceptName("System")) return Refuse("expected Event/System");
      if (Accept("[")) {
        auto inner = ParseOr(false);
        if (!inner) return inner;
        if (!Accept("]")) return Refuse("expected ] to close System");
        condition = *inner;
      }
    } else {
      return Refuse("a path must start with * or Event/System");
    }
    if (!AtEnd()) return Refuse("unexpected text after the path");
    return condition;
  }

 private:
  // The offset is where reading stopped: a token that wasn't accepted leaves `position_` in front
  // of it, apart from the blanks already skipped.
  std::unexpected<Error> Refuse(std::string_view why) {
    return std::unexpected(InvalidQuery(fmt::format("{} at offset {} of '{}'", why, position_, text_)));
  }

  void SkipBlanks() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_])))
      ++position_;
  }
  bool AtEnd() {
    SkipBlanks();
    return position_ == text_.size();
  }
  // Matches characters, not whole words, so it suits punctuation; words go through AcceptName. On
  // failure only blanks have been consumed, which lets callers try one alternative after another.
  bool Accept(std::string_view token) {
    SkipBlanks();
    if (text_.substr(position_, token.size()) != token) return false;
    position_ += token.size();
    return true;
  }
  std::string_view PeekName() {
    SkipBlanks();
    std::size_t end = position_;
    while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
      ++end;
    return text_.substr(position_, end - position_);
  }
  // Compares the whole word at the current place, so Event isn't taken from EventID, nor or from
  // order. PeekName has already skipped the blanks, so adding the name's length lands right behind
  // it.
  bool AcceptName(std::string_view name) {
    if (PeekName() != name) return false;
    position_ += name.size();
    return true;
  }
  // Two-character operators have to be tried before their first characters: if < came first, "<=
  // 5" would be read as < and the number would then fail at the = sign.
  std::optional<Comparison> AcceptComparison() {
    if (Accept("!=")) return Comparison::kNotEqual;
    if (Accept("<=")) return Comparison::kLessEqual;
    if (Accept(">=")) return Comparison::kGreaterEqual;
    if (Accept("=")) return Comparison::kEqual;
    if (Accept("<")) return Comparison::kLess;
    if (Accept(">")) return Comparison::kGreater;
    return std::nullopt;
  }
  // Reads a decimal or 0x number. std::from_chars doesn't take the 0x prefix itself, so it is
  // stepped over: "0x1F" parses from offset 2, gives 31 and advances by 4. A minus sign or a value
  // beyond 64 bits yields nullopt, which the caller turns into a refusal.
  std::optional<std::int64_t> AcceptNumber() {
    SkipBlanks();
    std::string_view rest = text_.substr(position_);
    int base = 10;
    std::size_t prefix = 0;
    if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
      base = 16;
      prefix = 2;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(rest.data() + prefix, rest.data() + rest.size(), value, base);
    if (error != std::errc() || end == rest.data() + prefix) return std::nullopt;
    position_ += static_cast<std::size_t>(end - rest.data());
    return static_cast<std::int64_t>(value);
  }
  // Either quote character may open the text and the same one must close it, so "it's" works in
  // double quotes. There are no escapes. An unclosed text leaves the position at its opening
  // quote, where the error then points.
  std::optional<std::string> AcceptString() {
    SkipBlanks();
    if (position_ >= text_.size() || (text_[position_] != '\'' && text_[position_] != '"'))
      return std::nullopt;
    char quote = text_[position_];
    auto close = text_.find(quote, position_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(position_ + 1, close - position_ - 1));
    position_ = close + 1;
    return value;
  }

  // A single operand is returned as it is, without a node around it, so plain brackets add no
  // depth to the tree that Evaluate and RecordsOf recurse through. Callers pass at least one
  // operand, since their loops read one before testing for more.
  static ConditionPtr Join(QueryCondition::Kind kind, std::vector<ConditionPtr> operands) {
    if (operands.size() == 1) return operands.front();
    auto joined = std::make_shared<QueryCondition>();
    joined->kind = kind;
    joined->operands = std::move(operands);
    return joined;
  }

  // `in_provider` selects the grammar inside Provider[...], where the operands are attributes.
  Result<ConditionPtr> ParseOr(bool in_provider) {
    // Each level of brackets is a level of recursion here and in the evaluation.
    if (depth_ == kMaxNesting) return Refuse("brackets nested too deeply");
    ++depth_;
    // Lowers the depth again on every way out, including the early returns on errors. The limit
    // thus applies to brackets open at once: (a) or (b) uses no more depth than (a) alone.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    std::vector<ConditionPtr> operands;
    do {
      auto operand = ParseAnd(in_provider);
      if (!operand) return operand;
      operands.push_back(*operand);
    } while (AcceptName("or"));
    return Join(QueryCondition::Kind::kOr, std::move(operands));
  }
  // Sits below ParseOr, which makes and bind tighter than or: Level=1 or Level=2 and Task=3
  // becomes Level=1 or (Level=2 and Task=3).
  Result<ConditionPtr> ParseAnd(bool in_provider) {
    std::vector<ConditionPtr> operands;
    do {
      auto operand = in_provider ? ParseProviderPrimary() : ParsePrimary();
      if (!operand) return operand;
      operands.push_back(*operand);
    } while (AcceptName("and"));
    return Join(QueryCondition::Kind::kAnd, std::move(operands));
  }

  // Reads the comparison and number that follow a field name or timediff(...), which the caller
  // has already consumed.
  Result<ConditionPtr> ParseNumberTest(NumericField field) {
    auto condition = std::make_shared<QueryCondition>();
    condition->kind = QueryCondition::Kind::kNumber;
    condition->numeric_field = field;
    auto comparison = AcceptComparison();
    if (!comparison) return Refuse("expected a comparison");
    condition->comparison = *comparison;
    auto number = AcceptNumber();
    if (!number) return Refuse("expected a number");
    condition->number = *number;
    return condition;
  }

  Result<ConditionPtr> ParsePrimary() {
    if (Accept("(")) {
      auto inner = ParseOr(false);
      if (!inner) return inner;
      if (!Accept(")")) return Refuse("expected )");
      return inner;
    }
    static constexpr std::pair<std::string_view, NumericField> kFields[] = {
        {"EventID", NumericField::kEventId},       {"Version", NumericField::kVersion},
        {"Level", NumericField::kLevel},           {"Task", NumericField::kTask},
        {"Opcode", NumericField::kOpcode},         {"Keywords", NumericField::kKeywords},
        {"EventRecordID", NumericField::kRecordId}};
    std::string_view name = PeekName();
    // The field names are compared with the whole word, so their order in the table doesn't
    // matter. To support another plain field, add it here and in Evaluate's switch.
    for (const auto& [field_name, field] : kFields) {
      if (name == field_name) {
        AcceptName(name);
        return ParseNumberTest(field);
      }
    }
    // The attribute tests inside the brackets become ordinary kText nodes. No node for Provider
    // itself is kept, so Evaluate needn't know about it.
    if (AcceptName("Provider")) {
      if (!Accept("[")) return Refuse("expected [ after Provider");
      auto inner = ParseOr(true);
      if (!inner) return inner;
      if (!Accept("]")) return Refuse("expected ] to close Provider");
      return inner;
    }
    if (AcceptName("TimeCreated")) {
      if (!Accept("[")) return Refuse("expected [ after TimeCreated");
      // The @ tells the two forms apart: with it comes a comparison with a quoted instant, without
      // it a timediff test relative to now.
      if (Accept("@")) {
        // TimeCreated[@SystemTime >= '2026-01-28T10:31:55.000Z']: a fixed instant.
        if (!AcceptName("SystemTime")) return Refuse("expected @SystemTime");
        auto condition = std::make_shared<QueryCondition>();
        condition->kind = QueryCondition::Kind::kNumber;
        condition->numeric_field = NumericField::kCreated;
        auto comparison = AcceptComparison();
        if (!comparison) return Refuse("expected a comparison");
        condition->comparison = *comparison;
        auto text = AcceptString();
        if (!text) return Refuse("expected a quoted time");
        auto time = ParseRFC3339(*text);
        if (!time) return Refuse("expected an RFC 3339 time");
        condition->number = time->time_since_epoch().count();
        if (!Accept("]")) return Refuse("expected ] to close TimeCreated");
        return condition;
      }
      if (!AcceptName("timediff") || !Accept("(") || !Accept("@") ||
          !AcceptName("SystemTime") || !Accept(")")) {
        return Refuse("expected TimeCreated[timediff(@SystemTime) ...]");
      }
      // The number is in milliseconds: timediff(@SystemTime) <= 3600000 holds for events up to an
      // hour old.
      auto test = ParseNumberTest(NumericField::kAge);
      if (!test) return test;
      if (!Accept("]")) return Refuse("expected ] to close TimeCreated");
      return test;
    }
    return Refuse("unsupported condition");
  }

  Result<ConditionPtr> ParseProviderPrimary() {
    if (Accept("(")) {
      auto inner = ParseOr(true);
      if (!inner) return inner;
      if (!Accept(")")) return Refuse("expected )");
      return inner;
    }
    if (!Accept("@")) return Refuse("expected @Name or @Guid");
    auto condition = std::make_shared<QueryCondition>();
    condition->kind = QueryCondition::Kind::kText;
    if (AcceptName("Name")) {
      condition->text_field = TextField::kProviderName;
    } else if (AcceptName("Guid")) {
      condition->text_field = TextField::kProviderGuid;
    } else {
      return Refuse("expected @Name or @Guid");
    }
    auto comparison = AcceptComparison();
    // A missing comparison is an empty optional, which differs from both values, so it is refused
    // here too and the dereference below always has a value.
    if (comparison != Comparison::kEqual && comparison != Comparison::kNotEqual) {
      return Refuse("expected = or != after a provider attribute");
    }
    condition->comparison = *comparison;
    auto value = AcceptString();
    if (!value) return Refuse("expected a quoted text");
    condition->text = std::move(*value);
    return condition;
  }

  // The bracket around the System conditions counts as the first level, and Provider[...] counts
  // like a parenthesis. TimeCreated[...] doesn't, as it never enters ParseOr.
  static constexpr int kMaxNesting = 100;

  std::string_view text_;
  int depth_ = 0;
  std::size_t position_ = 0;
};

Result<ConditionPtr> ParseXPath(std::string_view text) {
  return XPathParser(text).ParsePath();
}

}  // namespace

// `channel_path` is required for a bare XPath, but only a fallback for a QueryList, whose elements
// can name their own. A blank query selects everything in the channel.
Result<EventQuery> EventQuery::Parse(std::string_view channel_path, std::string_view query) {
  EventQuery parsed;
  std::string_view trimmed = query;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  if (trimmed.empty()) trimmed = "*";

  // An XPath accepted here starts with * or Event, so a leading < can only mean XML.
  if (trimmed.front() != '<') {
    if (channel_path.empty()) {
      return std::unexpected(Refused(kErrorEvtInvalidChannelPath, "an XPath query needs a channel path"));
    }
    auto condition = ParseXPath(trimmed);
    if (!condition) return std::unexpected(condition.error());
    parsed.channel_ = std::string(channel_path);
    parsed.groups_.push_back(Group{{*condition}, {}});
    parsed.records_ = RecordsOf(**condition);
    return parsed;
  }

  pugi::xml_document document;
  if (!document.load_buffer(trimmed.data(), trimmed.size())) {
    return std::unexpected(InvalidQuery("the query is not well-formed XML"));
  }
  pugi::xml_node list = document.document_element();
  if (std::string_view(list.name()) != "QueryList")
    return std::unexpected(InvalidQuery("expected a QueryList"));
  // Comments and other nodes that aren't elements are skipped, here and inside each Query; an
  // unknown element is refused, so that no part of a query is silently dropped.
  for (pugi::xml_node query_node : list.children()) {
    if (query_node.type() != pugi::node_element) continue;
    if (std::string_view(query_node.name()) != "Query") {
      return std::unexpected(
          InvalidQuery(fmt::format("unexpected element {} in QueryList", query_node.name())));
    }
    std::string_view query_path = query_node.attribute("Path").value();
    Group group;
    for (pugi::xml_node element : query_node.children()) {
      if (element.type() != pugi::node_element) continue;
      std::string_view name = element.name();
      if (name != "Select" && name != "Suppress") {
        return std::unexpected(InvalidQuery(fmt::format("unexpected element {} in Query", name)));
      }
      // The nearest Path wins: the element's own, then the one of its Query, then the caller's
      // channel. pugixml returns an empty text for a missing attribute, so absent and empty are
      // treated alike.
      std::string_view path = element.attribute("Path").value();
      if (path.empty()) path = query_path;
      if (path.empty()) path = channel_path;
      if (path.empty()) {
        return std::unexpected(Refused(kErrorEvtInvalidChannelPath, fmt::format("{} without a Path", name)));
      }
      // The first path found becomes the channel, and each later one, of a Suppress too, must
      // equal it apart from case. It is copied, since the view may point into `document`, which
      // ends with this function.
      if (parsed.channel_.empty()) {
        parsed.channel_ = std::string(path);
      } else if (!EqualsIgnoringCase(parsed.channel_, path)) {
        return std::unexpected(InvalidQuery("queries over more than one channel are not supported"));
      }
      // pugixml has already decoded entities, so a &lt; in the XML reaches the XPath parser as <.
      // An element without text gives an empty path, which the parser refuses.
      auto condition = ParseXPath(element.child_value());
      if (!condition) return std::unexpected(condition.error());
      (name == "Select" ? group.selects : group.suppresses).push_back(*condition);
    }
    // A Suppress only takes away from the Selects of its own Query, so a Query without one could
    // never match.
    if (group.selects.empty()) return std::unexpected(InvalidQuery("a Query needs a Select"));
    parsed.groups_.push_back(std::move(group));
  }
  if (parsed.groups_.empty()) return std::unexpected(InvalidQuery("the QueryList holds no Query"));
  // An event is selected by some Select; what a Suppress takes away does not widen the range.
  auto selects = std::make_shared<QueryCondition>();
  selects->kind = QueryCondition::Kind::kOr;
  for (const Group& group : parsed.groups_) {
    selects->operands.insert(selects->operands.end(), group.selects.begin(), group.selects.end());
  }
  parsed.records_ = RecordsOf(*selects);
  return parsed;
}

// An event matches when some group selects it and that same group doesn't suppress it. If one
// Query suppresses an event and another selects it without suppressing it, it still matches, which
// is why the loop goes on after a suppression.
bool EventQuery::Matches(const EventFacts& event, std::int64_t now_ns) const {
  for (const Group& group : groups_) {
    bool selected = std::any_of(group.selects.begin(), group.selects.end(),
                                [&](const ConditionPtr& select) { return Evaluate(*select, event, now_ns); });
    if (!selected) continue;
    bool suppressed =
        std::any_of(group.suppresses.begin(), group.suppresses.end(),
                    [&](const ConditionPtr& suppress) { return Evaluate(*suppress, event, now_ns); });
    if (!suppressed) return true;
  }
  return false;
}

}  // namespace quillon::platform::standin
