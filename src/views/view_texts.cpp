#include "views/view_texts.h"

namespace jx {

// Every character outside ASCII that the views draw from their own texts.
std::string_view view_text_characters() {
  return "·×•…、。一上与个中串临为主义予享仅他令以件任会传何作你使例供保信允先入全公共关其具内准几出分到制刷前剪副加务动助勾区升协卡即原发取受口另可台右号同名后告员命和器回固在地址域备复失如始存安完定实密寸对尚就尺局屏岚工左已帧幕并延建开式当录往待态性恢息情成或才打批投拒拖择持指按捐换据授接控提操支收效数整文断新方无旧时显更最有服未本机权束来板查标栏格框桌检次正此段比求流测消添澄点版状率现理生用画登的目直看短码示离秒程窗立端等算管累级纹线终结给络绝统继编网置能自节藏装要观视解计认让记许设证诊试话详请败账质贴赠起转输辨边近返这进远连迟送选逐通道邀部配里重量钟钥键长闭阶附际限随隐需面项频首验默鼠（），：";
}

}  // namespace jx
