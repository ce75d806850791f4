#include "selfServiceManage/httpRest.hpp"

namespace morva::selfServiceManage {

void Start() {}

}  // namespace morva::selfServiceManage
