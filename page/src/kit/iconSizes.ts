export type IconSize = 'xs' | 'sm' | 'md' | 'lg'

/** The square sizes of an icon or a provider logo. */
export const ICON_SIZES: Record<IconSize, string> = { xs: 'size-3.5', sm: 'size-4', md: 'size-4.5', lg: 'size-5' }
