"""A method's parameters, checked as they are read: a missing or mistyped one
is BAD_PARAMS naming it."""

import math

from .errors import bad_params

DEFAULT_MAX_PAGE_PIXELS = 120_000_000


def param(params, name, kind, required=True, default=None):
    if not isinstance(params, dict):
        if required:
            raise bad_params("参数无效：需要一个对象")
        return default
    value = params.get(name)
    if value is None:
        if required:
            raise bad_params("缺少参数：%s" % name)
        return default
    if kind is int:
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise bad_params("参数类型错误：%s" % name)
        return int(value)
    if not isinstance(value, kind):
        raise bad_params("参数类型错误：%s" % name)
    if kind is str and "\x00" in value:
        raise bad_params("参数无效：%s" % name)
    return value


def pixel_cap(params):
    cap = param(params, "maxPagePixels", int, required=False, default=DEFAULT_MAX_PAGE_PIXELS)
    return cap if cap > 0 else DEFAULT_MAX_PAGE_PIXELS


def param_list(params, name, item_kind=None):
    value = param(params, name, list)
    if item_kind is not None:
        for item in value:
            if not isinstance(item, item_kind) or isinstance(item, bool):
                raise bad_params("参数类型错误：%s" % name)
    return value
