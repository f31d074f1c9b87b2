import type { AppLocale } from "../api/types";
import { tibetanDictionary } from "./dictionary";

export type Translate = (key: string, fallback?: string) => string;

/**
 * Looks a key up for a language. Chinese never consults the dictionary; only
 * an absent value moves on to the next choice, so an empty fallback stays empty.
 */
export function translate(
  locale: AppLocale,
  key: string,
  fallback?: string,
  dictionary: Readonly<Record<string, string>> = tibetanDictionary,
): string {
  if (locale === "bo" && Object.hasOwn(dictionary, key)) return dictionary[key];
  return fallback ?? key;
}
