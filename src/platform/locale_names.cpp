/*
 * Turns a locale name into a numeric id by dropping any codeset and modifier and looking the rest
 * up in a fixed table, so "zh_CN.UTF-8@euro" is looked up as "zh_CN"; names not in the table give
 * 0.
 */
#include "platform/system_info.h"

namespace mv::sys {

unsigned LocaleIdFromName(std::string_view name) {
  // "zh_CN.UTF-8@euro" -> "zh_CN"
  const auto cut = name.find_first_of(".@");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  struct Row {
    std::string_view name;
    unsigned id;
  };
  static constexpr Row kIds[] = {
      {"zh_TW", 1028}, {"zh_HK", 1028}, {"zh_MO", 1028}, {"en_US", 1033}, {"zh_CN", 2052},
      {"zh_SG", 2052}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"de_DE", 1031}, {"fr_FR", 1036},
      {"es_ES", 3082}, {"it_IT", 1040}, {"ru_RU", 1049}, {"pt_BR", 1046}, {"en_GB", 2057},
      {"en_AU", 3081}, {"en_CA", 4105}, {"nl_NL", 1043}, {"pl_PL", 1045}, {"tr_TR", 1055},
  };
  for (const auto& row : kIds)
    if (row.name == name) return row.id;
  // The match is exact and case-sensitive: "zh_cn" or a bare "zh" gives 0.
  return 0;
}

}  // namespace mv::sys
