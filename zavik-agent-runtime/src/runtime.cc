// Anchor translation unit so the library exists before its first component lands.
namespace zavik::runtime {}
