import { z } from './zod'

/**
 * Local part: runs of letters, digits and _ ' + - joined by single dots, ending in a letter,
 * digit, _, + or -. Domain: labels of letters, digits and hyphens (not leading), each followed
 * by a dot, then a top-level label of two or more letters.
 */
const EMAIL_PATTERN = /^(?!\.)(?!.*\.\.)[A-Za-z0-9_'+\-.]*[A-Za-z0-9_+-]@(?:[A-Za-z0-9][A-Za-z0-9-]*\.)+[A-Za-z]{2,}$/

export const emailSchema = z.string().trim().toLowerCase().max(254).regex(EMAIL_PATTERN)

export const codeSchema = z
  .string()
  .trim()
  .regex(/^[0-9]{6}$/)

export const requestCodeSchema = z.object({
  email: emailSchema,
})

export const verifyCodeSchema = z.object({
  email: emailSchema,
  code: codeSchema,
  client: z.literal('desktop').optional(),
})

export type RequestCodeForm = z.infer<typeof requestCodeSchema>
export type VerifyCodeForm = z.infer<typeof verifyCodeSchema>
