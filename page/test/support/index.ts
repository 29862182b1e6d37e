export * from './fakeHost'
