const interop = new URL('../../interop/package.json', import.meta.url).href

export async function resolve (specifier, context, next) {
  try {
    return await next(specifier, context)
  } catch (err) {
    if (err?.code !== 'ERR_MODULE_NOT_FOUND' || specifier.startsWith('.') || specifier.startsWith('/') ||
        specifier.includes(':')) throw err
    return next(specifier, { ...context, parentURL: interop })
  }
}
