/*
 * Forwards image-input queries to the shared ImageInputI given at construction, and reports that
 * input's format when the input is an Iop.
 */
#include "plugin/cn/convertible_to_iop_impl.h"

#include "DDImage/Iop.h"

ConvertibleToIopImpl::ConvertibleToIopImpl(const boost::shared_ptr<ImageInputI>& imageInput)
    : m_imageInput(imageInput) {}

const char* ConvertibleToIopImpl::conversionHelperNodeClass() const { return "APSWithImageInputToImage"; }

const DD::Image::Format* ConvertibleToIopImpl::convertibleFormat() const {
    auto* iop = dynamic_cast<DD::Image::Iop*>(m_imageInput->imageInput());
    if (!iop) return nullptr;
    // Validation runs first so that format() is read from the Iop's current info.
    iop->validate(true);
    return &iop->format();
}

DD::Image::Iop* ConvertibleToIopImpl::conversionPassThroughIop() const { return nullptr; }

DD::Image::Op* ConvertibleToIopImpl::imageInput() const { return m_imageInput->imageInput(); }

DD::Image::Op* ConvertibleToIopImpl::imageInputAt(double t) const { return m_imageInput->imageInputAt(t); }
