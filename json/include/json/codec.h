// The record codec layer: a record is described once by a field table, and its four
// operations (read from text, read from a value, write as text, write to a value) follow.
//
// Declaring a record:
//
//   struct LegacyTranscriptImport {
//     std::string legacy_id;
//     json::Value transcript;
//   };
//   template <> struct json::RecordTraits<LegacyTranscriptImport> {
//     static constexpr std::string_view name = "LegacyTranscriptImport";
//     static constexpr auto fields = std::make_tuple(
//         json::req("legacyId", &LegacyTranscriptImport::legacy_id),
//         json::req("transcript", &LegacyTranscriptImport::transcript));
//   };
//
// Absence rules: json::req (absent: missing-field error), json::opt (member is std::optional<T>;
// absent or null: none), json::def (absent: the member keeps the value it has in a
// value-initialised record, so defaults are the struct's default member initialisers).
// Member kinds: std::string, std::uint64_t, bool, json::Value (any JSON), std::vector<T>,
// std::optional<T>, nested records (with RecordTraits) and enums (with EnumTraits).
//
// Declaring an enum:
//
//   enum class ThinkingMode { Auto, Off, Low, Medium, High };
//   template <> struct json::EnumTraits<ThinkingMode> {
//     static constexpr std::string_view name = "ThinkingMode";
//     static constexpr std::array<std::pair<ThinkingMode, std::string_view>, 5> words = {{
//         {ThinkingMode::Auto, "auto"}, ...}};
//   };
//
// A type whose JSON form departs from the rules specialises json::Codec<T> by hand with the
// same four static functions the generated codecs have.
//
// Entry points (all stateless; any thread may call them at any time):
//   json::from_value<T>(Value)            -> ReadResult<T>   (consumes the value: texts move)
//   json::from_text<T>(std::string_view)   -> ReadResult<T>   (whole text, trailing check)
//   json::to_text<T>(const T&, std::string& out)  appends compact text, declaration order
//   json::to_text<T>(const T&) -> std::string
//   json::to_value<T>(const T&) -> Value    (object keys end up in byte order)
#pragma once
