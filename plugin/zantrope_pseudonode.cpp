// The class registered under the product's name only tells the user how to make the real nodes.

#include "DDImage/Op.h"
#include "plugin/ui_strings.h"
#include "utils/base_exception.h"

namespace {

class NoZantropeNode : public utils::BaseException {
public:
    NoZantropeNode() : utils::BaseException(ui_strings::constructZantropeNodeErrorString()) {}
};

DD::Image::Op* printNoZantropeNodeError(DD::Image::Node*) {
    DD::Image::Op::message_f('!', "%s", ui_strings::constructZantropeNodeErrorString().c_str());
    throw NoZantropeNode();  // the host creates no node
}

const DD::Image::Op::Description ZANTROPE_PSEUDONODE_DESCRIPTION(ui_strings::ZANTROPE_NODE_NAME,
                                                                 &printNoZantropeNodeError,
                                                                 ui_strings::FORMATTED_BUILD_TIME);

}  // namespace
