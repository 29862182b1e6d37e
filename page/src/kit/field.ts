import { inject, type InjectionKey } from 'vue'

/** What a `Field` tells the control inside it. */
export interface FieldContext {
  readonly id: string
  readonly labelId: string
  /** The error's id when there is an error, else the help's id when there is help. */
  readonly describedBy: string | undefined
  readonly invalid: boolean
}

export const FIELD_CONTEXT: InjectionKey<FieldContext> = Symbol('quorvel-field')

/** The surrounding field, or null for a control used on its own. */
export function useField(): FieldContext | null {
  return inject(FIELD_CONTEXT, null)
}
